# Kernel calls of the console's BIOS: each stub jumps to the A0/B0/C0 vector
# with the function number in t1; the arguments are already in a0-a3.
        .set    noreorder
        .text

#define KCALL(name, vec, num)      \
        .globl  name;              \
        .type   name, @function;   \
name:   li      $t2, vec;          \
        jr      $t2;               \
        li      $t1, num;          \
        .size   name, . - name

        KCALL(FileOpen, 0xA0, 0x00)
        KCALL(FileSeek, 0xA0, 0x01)
        KCALL(FileRead, 0xA0, 0x02)
        KCALL(FileWrite, 0xA0, 0x03)
        KCALL(FileClose, 0xA0, 0x04)
        KCALL(memcpy, 0xA0, 0x2A)
        KCALL(memset, 0xA0, 0x2B)
        KCALL(memcmp, 0xA0, 0x2D)
        KCALL(strlen, 0xA0, 0x1B)
        KCALL(printf, 0xA0, 0x3F)
        KCALL(FlushCache, 0xA0, 0x44)

        KCALL(SetRCnt, 0xB0, 0x02)
        KCALL(GetRCnt, 0xB0, 0x03)
        KCALL(StartRCnt, 0xB0, 0x04)
        KCALL(StopRCnt, 0xB0, 0x05)
        KCALL(OpenEvent, 0xB0, 0x08)
        KCALL(CloseEvent, 0xB0, 0x09)
        KCALL(WaitEvent, 0xB0, 0x0A)
        KCALL(TestEvent, 0xB0, 0x0B)
        KCALL(EnableEvent, 0xB0, 0x0C)
        KCALL(DisableEvent, 0xB0, 0x0D)
        KCALL(InitPAD, 0xB0, 0x12)
        KCALL(StartPAD, 0xB0, 0x13)
        KCALL(StopPAD, 0xB0, 0x14)
        KCALL(InitCARD, 0xB0, 0x4A)
        KCALL(StartCARD, 0xB0, 0x4B)
        KCALL(StopCARD, 0xB0, 0x4C)
        KCALL(format, 0xB0, 0x41)
        KCALL(erase, 0xB0, 0x45)
        KCALL(ChangeClearPAD, 0xB0, 0x5B)

        KCALL(ChangeClearRCnt, 0xC0, 0x0A)

# System calls 1 and 2: enter and leave a critical section (interrupts off/on).
        .globl  EnterCriticalSection
        .type   EnterCriticalSection, @function
EnterCriticalSection:
        li      $a0, 1
        syscall 0
        jr      $ra
        nop
        .size   EnterCriticalSection, . - EnterCriticalSection

        .globl  ExitCriticalSection
        .type   ExitCriticalSection, @function
ExitCriticalSection:
        li      $a0, 2
        syscall 0
        jr      $ra
        nop
        .size   ExitCriticalSection, . - ExitCriticalSection
