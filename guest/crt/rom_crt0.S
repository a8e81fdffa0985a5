# Reset entry of ROM images at 0xBFC00000: set up a stack and gp, copy .data
# from ROM to RAM, clear .bss, run main. Nothing calls a ROM, so it never
# returns; main's result is left in v0 for a debugger to see.
        .set    noreorder
        .set    noat
        .section .text.start, "ax", @progbits
        .globl  _start
        .type   _start, @function
_start:
        la      $sp, __stack_top
        la      $gp, _gp

        la      $t0, __data_load
        la      $t1, __data_start
        la      $t2, __data_end
1:      beq     $t1, $t2, 2f
        nop
        lw      $t3, 0($t0)
        addiu   $t0, $t0, 4
        sw      $t3, 0($t1)
        b       1b
        addiu   $t1, $t1, 4

2:      la      $t0, __bss_start
        la      $t1, __bss_end
3:      beq     $t0, $t1, 4f
        nop
        sw      $zero, 0($t0)
        b       3b
        addiu   $t0, $t0, 4

4:      move    $a0, $zero
        jal     main
        move    $a1, $zero
5:      b       5b
        nop
        .size   _start, . - _start
