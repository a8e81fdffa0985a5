# Start-up code of PS-X EXE programs. Whoever jumps to the entry point (the
# BIOS Exec call, a test harness) gets control back through ra with main's
# result in v0, so everything the calling convention says a callee keeps
# (sp, gp, ra; main keeps s0-s8 itself) is saved here and restored.
        .set    noreorder
        .set    noat
        .section .text.start, "ax", @progbits
        .globl  _start
        .type   _start, @function
_start:
        move    $t0, $sp
        la      $t1, __stack_top
        beqz    $t1, 1f                 # no stack of our own: use the caller's
        nop
        move    $sp, $t1
1:      li      $t1, -8
        and     $sp, $sp, $t1
        addiu   $sp, $sp, -40           # 16 bytes argument area for main
        sw      $t0, 16($sp)            # caller's sp
        sw      $ra, 20($sp)
        sw      $gp, 24($sp)
        sw      $a0, 28($sp)
        sw      $a1, 32($sp)
        la      $gp, _gp

        # Clear BSS (word aligned by the linker script).
        la      $t0, __bss_start
        la      $t1, __bss_end
2:      beq     $t0, $t1, 3f
        nop
        sw      $zero, 0($t0)
        b       2b
        addiu   $t0, $t0, 4

3:      lw      $a0, 28($sp)            # argc/argv as the caller passed them
        jal     main
        lw      $a1, 32($sp)

        lw      $ra, 20($sp)
        lw      $gp, 24($sp)
        jr      $ra
        lw      $sp, 16($sp)
        .size   _start, . - _start
