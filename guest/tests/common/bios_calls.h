/* Kernel call stubs for guest test programs: STUB(name, vector, number)
   defines `name` as a jump to the A0/B0/C0 vector with t1 = the function
   number (the call's own arguments stay in a0-a3). */
#ifndef GUEST_TESTS_BIOS_CALLS_H
#define GUEST_TESTS_BIOS_CALLS_H

typedef unsigned int u32;

#define STUB(name, vec, num)                                       \
  __asm__(".text\n.set push\n.set noreorder\n.globl " #name "\n"    \
          ".type " #name ", @function\n" #name ":\n"                \
          "  li $t2, " #vec "\n  jr $t2\n  li $t1, " #num "\n"      \
          ".set pop\n");

#endif
