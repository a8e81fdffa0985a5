/* Overlay Scene: the interface between the resident program and the two
   overlays it loads from the disc to one address. */
#ifndef OVERLAYSCENE_OVL_H
#define OVERLAYSCENE_OVL_H

#include "guest/titles/firstlight/fl.h"

/* Both overlays are linked to run here; the first word is their entry. */
#define OVL_BASE 0x80100000u
#define OVL_MAX_BYTES (64u * 1024u)

/* The entry of either overlay: mixes `seed` through `rounds` rounds. */
typedef u32 (*OvlEntry)(u32 seed, u32 rounds);

/* Reads `bytes` (whole sectors) of the file starting at `lba` into `dest` by
   CD-ROM DMA, as games load their overlays. Returns 1 on success. */
int cd_dma_load(u32 lba, u32 bytes, void* dest);
u32 cd_find_file(const char* name);

#endif
