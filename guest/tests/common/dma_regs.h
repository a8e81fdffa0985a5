/* The DMA controller's registers for guest test programs: channel c's
   address, block and control registers, the priority/enable and interrupt
   registers, over one 32-bit I/O accessor. */
#ifndef GUEST_TESTS_DMA_REGS_H
#define GUEST_TESTS_DMA_REGS_H

#include "bios_calls.h"

#define IO(a) (*(volatile u32*)(a))
#define MADR(c) IO(0x1F801080u + 16u * (c))
#define BCR(c) IO(0x1F801084u + 16u * (c))
#define CHCR(c) IO(0x1F801088u + 16u * (c))
#define DPCR IO(0x1F8010F0u)
#define DICR IO(0x1F8010F4u)

#endif
