# Kernel entry points that need exact register control: the exception
# handler and its return path, the A0/B0/C0 call dispatchers, system call
# wrappers, setjmp/longjmp, the event handler call with its return anchor, and
# the jump into a loaded program.
#
# Every indirect jump here goes to a function entry, a call's return address
# or an interrupted program's resume PC: the translated kernel has bodies for
# exactly those places.
        .set    noreorder
        .set    noat

# Offsets in a thread control block (the layout the runtime reads).
#define R(i)    (8 + 4 * (i))
#define T_EPC   0x88
#define T_HI    0x8C
#define T_LO    0x90
#define T_SR    0x94
#define T_CAUSE 0x98

        .text

# Exception handler. The vector at 0x80000080 loads this address into k0 and
# jumps here, with the mode stack already pushed. The interrupted context goes
# into the current thread's TCB; the C dispatcher runs on its own stack; then
# the (possibly different) current thread is resumed.
        .globl  exc_handler
        .type   exc_handler, @function
exc_handler:
        lw      $k0, 0x108($zero)       # process control block
        nop
        lw      $k0, 0($k0)             # current TCB
        nop
        sw      $1, R(1)($k0)
        sw      $2, R(2)($k0)
        sw      $3, R(3)($k0)
        sw      $4, R(4)($k0)
        sw      $5, R(5)($k0)
        sw      $6, R(6)($k0)
        sw      $7, R(7)($k0)
        sw      $8, R(8)($k0)
        sw      $9, R(9)($k0)
        sw      $10, R(10)($k0)
        sw      $11, R(11)($k0)
        sw      $12, R(12)($k0)
        sw      $13, R(13)($k0)
        sw      $14, R(14)($k0)
        sw      $15, R(15)($k0)
        sw      $16, R(16)($k0)
        sw      $17, R(17)($k0)
        sw      $18, R(18)($k0)
        sw      $19, R(19)($k0)
        sw      $20, R(20)($k0)
        sw      $21, R(21)($k0)
        sw      $22, R(22)($k0)
        sw      $23, R(23)($k0)
        sw      $24, R(24)($k0)
        sw      $25, R(25)($k0)
        sw      $27, R(27)($k0)
        sw      $28, R(28)($k0)
        sw      $29, R(29)($k0)
        sw      $30, R(30)($k0)
        sw      $31, R(31)($k0)
        mfhi    $t0
        sw      $t0, T_HI($k0)
        mflo    $t0
        sw      $t0, T_LO($k0)
        mfc0    $t0, $12
        sw      $t0, T_SR($k0)
        mfc0    $t0, $13
        sw      $t0, T_CAUSE($k0)
        mfc0    $t0, $14
        sw      $t0, T_EPC($k0)
        li      $sp, 0x8000F000         # exception stack (below the boot stack)
        jal     exc_dispatch
        nop
        j       exc_return
        nop
        .size   exc_handler, . - exc_handler

# Resumes the current thread from its TCB (also B0:17 ReturnFromException).
        .globl  exc_return
        .type   exc_return, @function
exc_return:
        lw      $k0, 0x108($zero)
        nop
        lw      $k0, 0($k0)
        nop
        lw      $t0, T_HI($k0)
        nop
        mthi    $t0
        lw      $t0, T_LO($k0)
        nop
        mtlo    $t0
        lw      $t0, T_SR($k0)
        nop
        mtc0    $t0, $12                # the RFE below pops the mode stack
        lw      $1, R(1)($k0)
        lw      $2, R(2)($k0)
        lw      $3, R(3)($k0)
        lw      $4, R(4)($k0)
        lw      $5, R(5)($k0)
        lw      $6, R(6)($k0)
        lw      $7, R(7)($k0)
        lw      $8, R(8)($k0)
        lw      $9, R(9)($k0)
        lw      $10, R(10)($k0)
        lw      $11, R(11)($k0)
        lw      $12, R(12)($k0)
        lw      $13, R(13)($k0)
        lw      $14, R(14)($k0)
        lw      $15, R(15)($k0)
        lw      $16, R(16)($k0)
        lw      $17, R(17)($k0)
        lw      $18, R(18)($k0)
        lw      $19, R(19)($k0)
        lw      $20, R(20)($k0)
        lw      $21, R(21)($k0)
        lw      $22, R(22)($k0)
        lw      $23, R(23)($k0)
        lw      $24, R(24)($k0)
        lw      $25, R(25)($k0)
        lw      $27, R(27)($k0)
        lw      $28, R(28)($k0)
        lw      $29, R(29)($k0)
        lw      $30, R(30)($k0)
        lw      $31, R(31)($k0)
        lw      $k0, T_EPC($k0)
        nop
        jr      $k0
        rfe
        .size   exc_return, . - exc_return

# A0/B0/C0 dispatchers: the vectors at 0xA0/0xB0/0xC0 jump here with the
# function number in t1. The number is kept for the "unimplemented" message.
#define CALL_ENTRY(name, table, count, vec)  \
        .globl  name;                        \
        .type   name, @function;             \
name:                                        \
        la      $t0, last_call_fn;           \
        sw      $t1, 0($t0);                 \
        la      $t0, last_call_vec;          \
        li      $t2, vec;                    \
        sw      $t2, 0($t0);                 \
        sltiu   $t2, $t1, count;             \
        beqz    $t2, call_out_of_range;      \
        sll     $t2, $t1, 2;                 \
        la      $t0, table;                  \
        addu    $t0, $t0, $t2;               \
        lw      $t0, 0($t0);                 \
        nop;                                 \
        jr      $t0;                         \
        nop;                                 \
        .size   name, . - name

        CALL_ENTRY(a0_entry, a0_live_table, 0xC0, 0xA0)
        CALL_ENTRY(b0_entry, b0_table, 0x60, 0xB0)
        CALL_ENTRY(c0_entry, c0_table, 0x20, 0xC0)

        .type   call_out_of_range, @function
call_out_of_range:
        la      $t0, call_unknown
        jr      $t0
        nop
        .size   call_out_of_range, . - call_out_of_range

# System call wrappers: the runtime serves 1, 2 and 3 itself; the kernel's
# own handler serves them too when the exception path is taken.
        .globl  enter_critical
        .type   enter_critical, @function
enter_critical:
        li      $a0, 1
        syscall 0
        jr      $ra
        nop
        .size   enter_critical, . - enter_critical

        .globl  exit_critical
        .type   exit_critical, @function
exit_critical:
        li      $a0, 2
        syscall 0
        jr      $ra
        nop
        .size   exit_critical, . - exit_critical

        .globl  change_thread_syscall
        .type   change_thread_syscall, @function
change_thread_syscall:
        move    $a1, $a0
        li      $a0, 3
        syscall 0
        jr      $ra
        nop
        .size   change_thread_syscall, . - change_thread_syscall

# Calls an event handler. The return address of its JALR is the published
# anchor deliver_event_ret: the runtime's own DeliverEvent calls handlers with
# ra set to it and takes the return there as the end of the handler.
        .globl  deliver_event_call
        .type   deliver_event_call, @function
deliver_event_call:
        addiu   $sp, $sp, -8
        sw      $ra, 4($sp)
        jalr    $a0
        nop
        .size   deliver_event_call, . - deliver_event_call
        .globl  deliver_event_ret
        .type   deliver_event_ret, @function
deliver_event_ret:
        lw      $ra, 4($sp)
        addiu   $sp, $sp, 8
        jr      $ra
        nop
        .size   deliver_event_ret, . - deliver_event_ret

# setjmp/longjmp buffer: ra, sp, fp, s0..s7, gp (the console's layout, which
# SetCustomExitFromException shares).
        .globl  k_setjmp
        .type   k_setjmp, @function
k_setjmp:
        sw      $ra, 0x00($a0)
        sw      $sp, 0x04($a0)
        sw      $fp, 0x08($a0)
        sw      $s0, 0x0C($a0)
        sw      $s1, 0x10($a0)
        sw      $s2, 0x14($a0)
        sw      $s3, 0x18($a0)
        sw      $s4, 0x1C($a0)
        sw      $s5, 0x20($a0)
        sw      $s6, 0x24($a0)
        sw      $s7, 0x28($a0)
        sw      $gp, 0x2C($a0)
        jr      $ra
        move    $v0, $zero
        .size   k_setjmp, . - k_setjmp

        .globl  k_longjmp
        .type   k_longjmp, @function
k_longjmp:
        lw      $ra, 0x00($a0)
        lw      $sp, 0x04($a0)
        lw      $fp, 0x08($a0)
        lw      $s0, 0x0C($a0)
        lw      $s1, 0x10($a0)
        lw      $s2, 0x14($a0)
        lw      $s3, 0x18($a0)
        lw      $s4, 0x1C($a0)
        lw      $s5, 0x20($a0)
        lw      $s6, 0x24($a0)
        lw      $s7, 0x28($a0)
        lw      $gp, 0x2C($a0)
        jr      $ra
        move    $v0, $a1
        .size   k_longjmp, . - k_longjmp

# Jumps into a loaded program (Exec): a0 = its exec header, a1/a2 = its
# arguments. The caller's sp, fp, gp, ra and s0 are kept in the header so
# that a program that returns comes back here; Exec then returns 1.
        .globl  exec_enter
        .type   exec_enter, @function
exec_enter:
        sw      $sp, 0x28($a0)
        sw      $fp, 0x2C($a0)
        sw      $gp, 0x30($a0)
        sw      $ra, 0x34($a0)
        sw      $s0, 0x38($a0)
        move    $s0, $a0
        lw      $t0, 0x20($a0)          # stack base (0: keep the caller's stack)
        lw      $t1, 0x24($a0)          # stack size
        beqz    $t0, 1f
        addu    $t0, $t0, $t1
        move    $sp, $t0
        move    $fp, $t0
1:      lw      $gp, 4($s0)
        lw      $t0, 0($s0)             # entry
        move    $a0, $a1
        jalr    $t0
        move    $a1, $a2
        lw      $sp, 0x28($s0)
        lw      $fp, 0x2C($s0)
        lw      $gp, 0x30($s0)
        lw      $ra, 0x34($s0)
        lw      $s0, 0x38($s0)
        jr      $ra
        li      $v0, 1
        .size   exec_enter, . - exec_enter

# Switches the machine off: a jump to address 0 ends the host's run loop.
        .globl  power_off
        .type   power_off, @function
power_off:
        mtc0    $zero, $12              # SR: interrupts off, nothing more is delivered
        lui     $t0, 0x1F80
        sw      $zero, 0x1074($t0)      # I_MASK
        sw      $zero, 0x1070($t0)      # I_STAT: acknowledge what is pending
        sw      $zero, 0x110($zero)     # no thread table: nothing is left to switch back to
        sw      $zero, 0x114($zero)
        jr      $zero
        nop
        .size   power_off, .-power_off
