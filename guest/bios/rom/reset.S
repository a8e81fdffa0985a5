#include "guest/bios/version.h"

# ROM part of the BIOS: the shared start-up code (rom_crt0) jumps here after
# setting sp. Set up the memory controller, copy the kernel and the shell from
# ROM to RAM, clear their variables and enter the kernel. Everything after
# this runs from RAM.
        .set    noreorder
        .set    noat

        .text
        .globl  main
        .type   main, @function
main:
        # Memory controller: bus bases, access timings of each region, RAM size.
        lui     $t0, 0x1F80
        lui     $t1, 0x1F00
        sw      $t1, 0x1000($t0)        # expansion 1 base
        lui     $t1, 0x1F80
        ori     $t1, $t1, 0x2000
        sw      $t1, 0x1004($t0)        # expansion 2 base
        li      $t1, 0x0013243F
        sw      $t1, 0x1008($t0)        # expansion 1 timing
        li      $t1, 0x00003022
        sw      $t1, 0x100C($t0)        # expansion 3 timing
        li      $t1, 0x0013243F
        sw      $t1, 0x1010($t0)        # BIOS ROM timing
        li      $t1, 0x200931E1
        sw      $t1, 0x1014($t0)        # SPU timing
        li      $t1, 0x00020843
        sw      $t1, 0x1018($t0)        # CD-ROM timing
        li      $t1, 0x00070777
        sw      $t1, 0x101C($t0)        # expansion 2 timing
        li      $t1, 0x00031125
        sw      $t1, 0x1020($t0)        # common delay
        li      $t1, 0x00000B88
        sw      $t1, 0x1060($t0)        # 2 MiB of RAM
        sw      $zero, 0x1074($t0)      # no interrupt sources yet
        sw      $zero, 0x1070($t0)      # and none pending
        li      $t1, 0xFFFE0130
        li      $t2, 0x0001E988
        sw      $t2, 0($t1)             # cache control
        mtc0    $zero, $12              # interrupts off, exception vectors in RAM

        # Kernel code, kernel data and the shell (code and constants).
        la      $a0, __ktext_start
        la      $a1, __ktext_load
        la      $a2, __ktext_end
        jal     rom_copy
        nop
        la      $a0, __kdata_start
        la      $a1, __kdata_load
        la      $a2, __kdata_end
        jal     rom_copy
        nop
        la      $a0, __shell_start
        la      $a1, __shell_load
        la      $a2, __shell_end
        jal     rom_copy
        nop
        la      $a0, __kbss_start
        la      $a1, __kbss_end
        jal     rom_clear
        nop
        la      $a0, __shbss_start
        la      $a1, __shbss_end
        jal     rom_clear
        nop

        # A JAL cannot leave the ROM's address region: jump through a register.
        li      $sp, 0x8000FFF0
        la      $t0, kernel_main
        jr      $t0
        nop
        .size   main, . - main

# Copies words from a1 to a0 until a0 reaches a2.
        .globl  rom_copy
        .type   rom_copy, @function
rom_copy:
        beq     $a0, $a2, 2f
        nop
        lw      $t0, 0($a1)
        addiu   $a1, $a1, 4
        sw      $t0, 0($a0)
        b       rom_copy
        addiu   $a0, $a0, 4
2:      jr      $ra
        nop
        .size   rom_copy, . - rom_copy

# Clears words from a0 up to a1.
        .globl  rom_clear
        .type   rom_clear, @function
rom_clear:
        beq     $a0, $a1, 2f
        nop
        sw      $zero, 0($a0)
        b       rom_clear
        addiu   $a0, $a0, 4
2:      jr      $ra
        nop
        .size   rom_clear, . - rom_clear

# The image's identity: tools find "OPENBIOS" and the version at 0xBFC00100.
        .section .rom_id, "a"
        .ascii  "OPENBIOS"
        .asciz  VELDRUN_BIOS_VERSION_STR
