/* Display set-up and the frame loop: two buffers in VRAM (y 0 and y 240), an
   ordering table per buffer cleared by DMA (OTC) and drawn by linked-list DMA,
   VBlank waits through the kernel's VBlank event. */
#include "guest/titles/firstlight/fl.h"

#define FONT_TEX_W 128
#define FONT_TEX_H 48
extern const u16 font_tex[];
extern const u16 font_clut[16];

/* Each buffer has its own ordering table and primitive memory, both picked by back. A table slot
   heads a linked list of GPU packets, and the slots themselves are chained from OT_LEN - 1 down to
   0, so far slots draw first and slot 0 ends up on top. */
static u32 ot[2][OT_LEN];
static u32 prim_mem[2][PRIM_BYTES / 4];
/* Dummy target when the primitive buffer is full; a request of more than 16 words would not fit
   here. */
static u32 prim_scratch[16];
static u32* prim_next;
static u32* prim_end;
static u32 back;     /* buffer being drawn: 0 or 1 */
static u32 vblank_event;
static int prim_overflow_told;
u32 frame_count;

/* Polls the channel's busy bit. The loop is bounded, so after a timeout the caller simply carries
   on. */
static void dma_wait(u32 ch) {
  for (u32 i = 0; i < 0x100000 && (DMA_CHCR(ch) & 0x01000000u); i++) {}
}

static void gpu_wait_idle(void) {
  /* Ready for a command word and the drawing queue empty. */
  for (u32 i = 0; i < 0x100000 && (GPUSTAT & 0x14000000u) != 0x14000000u; i++) {}
}

/* frame_count goes up even when the wait times out. */
void vblank_wait(void) {
  for (u32 i = 0; i < 0x2000000 && !TestEvent(vblank_event); i++) {}
  frame_count++;
}

/* tx counts in steps of 64 and ty in steps of 256: tpage(640, 256, 0, 0) gives 10 | 16 = 26. */
u16 tpage(u32 tx, u32 ty, u32 depth, u32 abr) {
  return (u16)((tx / 64) | ((ty / 256) << 4) | ((abr & 3) << 5) | ((depth & 3) << 7));
}

/* x must be a multiple of 16, as the low bits are lost: clut(640, 480) gives 40 | 0x7800 = 0x7828. */
u16 clut(u32 x, u32 y) { return (u16)((x / 16) | (y << 6)); }

u32 draw_buffer_y(void) { return back ? SCREEN_H : 0; }

void gpu_upload(u32 x, u32 y, u32 w, u32 h, const void* data) {
  const u16* p = (const u16*)data;
  u32 n = w * h;
  gpu_wait_idle();
  GP0 = 0x01000000u; /* flush the texture cache */
  GP0 = 0xA0000000u;
  GP0 = (y << 16) | x;
  GP0 = (h << 16) | w;
  /* GP0 takes two halfwords per word. An odd count is padded with zero, so 3 pixels send 2 words. */
  for (u32 i = 0; i < n; i += 2) {
    u32 lo = p[i];
    u32 hi = i + 1 < n ? p[i + 1] : 0;
    GP0 = lo | (hi << 16);
  }
  gpu_wait_idle();
}

void gpu_download(u32 x, u32 y, u32 w, u32 h, void* data) {
  u32* p = (u32*)data;
  gpu_wait_idle();
  GP0 = 0xC0000000u;
  GP0 = (y << 16) | x;
  GP0 = (h << 16) | w;
  for (u32 i = 0; i < 0x100000 && !(GPUSTAT & 0x08000000u); i++) {}
  /* Whole words are stored, so the destination must be word-aligned and rounded up: 3 pixels fill
     8 bytes. */
  for (u32 i = 0; i < (w * h + 1) / 2; i++) p[i] = GP0;
}

static void display_at(u32 y) { GP1 = 0x05000000u | (y << 10); }

void gpu_init(void) {
  GP1 = 0x00000000u;                               /* reset */
  GP1 = 0x08000001u;                               /* 320x240, NTSC, 15-bit */
  GP1 = 0x06000000u | 0x260u | (0xC60u << 12);     /* horizontal range */
  GP1 = 0x07000000u | 16u | (256u << 10);          /* vertical range */
  display_at(0);
  DPCR |= 0x08000000u | 0x00000800u | 0x00000088u | 0x00080000u; /* OTC, GPU, MDEC in/out, SPU */
  GP0 = 0xE6000000u; /* no mask bits */
  /* Both buffers black before the display comes on. */
  GP0 = 0x02000000u;
  GP0 = 0;
  GP0 = (480u << 16) | 320u;
  gpu_wait_idle();
  /* VRAM widths are in halfwords and the font has 4 bits a texel, so 128 texels take 32 halfwords. */
  gpu_upload(FONT_TX, FONT_TY, FONT_TEX_W / 4, FONT_TEX_H, font_tex);
  gpu_upload(FONT_CLUT_X, FONT_CLUT_Y, 16, 1, font_clut);
  GP1 = 0x03000000u; /* display on */

  vblank_event = OpenEvent(EVCLASS_VBLANK, EVSPEC_INTERRUPT, EV_MODE_READY, NULL);
  EnableEvent(vblank_event);
  StartRCnt(EVCLASS_VBLANK);
  /* The display shows y 0, so drawing starts in the hidden buffer at y 240. */
  back = 1;
}

u32* prim_alloc(u32 z, u32 words) {
  if (z >= OT_LEN) z = OT_LEN - 1;
  /* One extra word is needed for the packet's link header. */
  if (prim_next + words + 1 > prim_end) {
    if (!prim_overflow_told) printf("firstlight: primitive buffer full (%u bytes); dropping primitives\n", PRIM_BYTES);
    prim_overflow_told = 1;
    return prim_scratch; /* drawn nowhere */
  }
  u32* p = prim_next;
  prim_next += words + 1;
  /* The packet goes to the head of its slot's list, so within one slot the last one added is drawn
     first. Callers rely on this to put state changes ahead of the primitives they affect. */
  p[0] = (words << 24) | (ot[back][z] & 0x00FFFFFFu);
  ot[back][z] = (u32)p & 0x00FFFFFFu;
  return p + 1;
}

void frame_begin(u32 clear_rgb) {
  u32* o = ot[back];
  dma_wait(6);
  /* The OTC channel writes downwards from the last entry, linking each slot to the one below it.
     This must finish before prim_alloc reads a slot. */
  DMA_MADR(6) = (u32)&o[OT_LEN - 1];
  DMA_BCR(6) = OT_LEN;
  DMA_CHCR(6) = 0x11000002u;
  dma_wait(6);
  prim_next = prim_mem[back];
  prim_end = prim_mem[back] + PRIM_BYTES / 4;

  /* Drawn first (farthest slot, added last): drawing area, offset, clear. */
  u32 y = draw_buffer_y();
  u32* p = prim_alloc(OT_LEN - 1, 3);
  /* The fill takes absolute VRAM coordinates, hence y here rather than the drawing offset. */
  p[0] = 0x02000000u | (clear_rgb & 0xFFFFFFu);
  p[1] = y << 16;
  p[2] = ((u32)SCREEN_H << 16) | SCREEN_W;
  p = prim_alloc(OT_LEN - 1, 4);
  p[0] = 0xE3000000u | (y << 10);
  p[1] = 0xE4000000u | (SCREEN_W - 1) | ((y + SCREEN_H - 1) << 10);
  p[2] = 0xE5000000u | (y << 11);
  p[3] = 0xE1000400u;
}

void frame_draw(void) {
  gpu_wait_idle();
  GP1 = 0x04000002u; /* DMA: CPU to GP0 */
  /* Starts at the farthest slot and follows the links until the end marker in slot 0. */
  DMA_MADR(2) = (u32)&ot[back][OT_LEN - 1];
  DMA_BCR(2) = 0;
  DMA_CHCR(2) = 0x01000401u;
  dma_wait(2);
  gpu_wait_idle();
}

void frame_end(void) {
  frame_draw();
  vblank_wait();
  /* back still names the buffer just drawn, so it is shown before the flip. Flipping first would
     display the old picture. */
  display_at(draw_buffer_y());
  back ^= 1;
}

void draw_mode(u32 z, u16 tp) {
  u32* p = prim_alloc(z, 1);
  p[0] = 0xE1000400u | (tp & 0x1FFu);
}

void draw_rect(u32 z, s32 x, s32 y, s32 w, s32 h, u32 rgb) {
  u32* p = prim_alloc(z, 3);
  p[0] = 0x60000000u | (rgb & 0xFFFFFFu);
  /* Masking keeps a negative x out of the y half: -8 becomes 0xFFF8. The sizes are not masked, so
     they must not be negative. */
  p[1] = ((u32)(y & 0xFFFF) << 16) | (u32)(x & 0xFFFF);
  p[2] = ((u32)h << 16) | (u32)w;
}

void draw_rect_semi(u32 z, s32 x, s32 y, s32 w, s32 h, u32 rgb, u32 abr) {
  u32* p = prim_alloc(z, 3);
  p[0] = 0x62000000u | (rgb & 0xFFFFFFu);
  p[1] = ((u32)(y & 0xFFFF) << 16) | (u32)(x & 0xFFFF);
  p[2] = ((u32)h << 16) | (u32)w;
  draw_mode(z, tpage(0, 0, 0, abr)); /* drawn before the rectangle: its blend mode */
}

void draw_line(u32 z, s32 x0, s32 y0, s32 x1, s32 y1, u32 rgb0, u32 rgb1) {
  u32* p = prim_alloc(z, 4);
  p[0] = 0x50000000u | (rgb0 & 0xFFFFFFu);
  p[1] = ((u32)(y0 & 0xFFFF) << 16) | (u32)(x0 & 0xFFFF);
  p[2] = rgb1 & 0xFFFFFFu;
  p[3] = ((u32)(y1 & 0xFFFF) << 16) | (u32)(x1 & 0xFFFF);
}

void draw_tri_gouraud(u32 z, const s16* xy, const u32* rgb) {
  u32* p = prim_alloc(z, 6);
  for (u32 i = 0; i < 3; i++) {
    /* The first vertex's colour shares its word with the command; the other two have plain colour
       words. */
    p[i * 2] = (i == 0 ? 0x30000000u : 0) | (rgb[i] & 0xFFFFFFu);
    p[i * 2 + 1] = ((u32)(u16)xy[i * 2 + 1] << 16) | (u16)xy[i * 2];
  }
}

void draw_sprite(u32 z, s32 x, s32 y, s32 w, s32 h, u32 u, u32 v, u16 tp, u16 cl, u32 tint) {
  u32* p = prim_alloc(z, 4);
  p[0] = 0x64000000u | (tint & 0xFFFFFFu);
  p[1] = ((u32)(y & 0xFFFF) << 16) | (u32)(x & 0xFFFF);
  p[2] = ((u32)cl << 16) | ((v & 0xFF) << 8) | (u & 0xFF);
  p[3] = ((u32)h << 16) | (u32)w;
  /* A sprite packet has no texture page field, so the page is set by a packet queued after it and
     therefore drawn before it. */
  draw_mode(z, tp);
}

void draw_text(u32 z, s32 x, s32 y, u32 rgb, const char* text) {
  u16 cl = clut(FONT_CLUT_X, FONT_CLUT_Y);
  s32 cx = x;
  for (const char* s = text; *s; s++) {
    u32 c = (u8)*s;
    if (c == '\n') {
      cx = x;
      y += 10;
      continue;
    }
    if (c >= 'a' && c <= 'z') c -= 32; /* the font has capitals only */
    if (c > 32 && c < 128) {
      /* The sheet has 16 glyphs a row starting at the space: 'A' (65) gives g = 33, row 2, column
         1, so u = 8 and v = 16. */
      u32 g = c - 32;
      u32* p = prim_alloc(z, 3);
      p[0] = 0x74000000u | (rgb & 0xFFFFFFu); /* 8x8 sprite */
      p[1] = ((u32)(y & 0xFFFF) << 16) | (u32)(cx & 0xFFFF);
      p[2] = ((u32)cl << 16) | (((g / 16) * 8) << 8) | ((g % 16) * 8);
    }
    cx += 8;
  }
  /* Added once after all glyphs, so it runs before the whole string. */
  draw_mode(z, tpage(FONT_TX, FONT_TY, 0, 0));
}

void draw_textf_u32(u32 z, s32 x, s32 y, u32 rgb, const char* label, u32 value, int hex) {
  /* Holds at most 32 label characters, 10 digits and the terminator, 43 bytes in all. */
  char buf[48];
  u32 n = 0;
  while (*label && n < 32) buf[n++] = *label++;
  char digits[12];
  u32 d = 0;
  if (hex) {
    for (int i = 7; i >= 0; i--) digits[d++] = "0123456789ABCDEF"[(value >> (i * 4)) & 15];
  } else {
    /* Digits come out lowest first, 305 as "503", and are reversed below. Testing at the end makes
       0 print as "0". */
    do {
      digits[d++] = (char)('0' + value % 10);
      value /= 10;
    } while (value && d < 10);
    for (u32 i = 0; i < d / 2; i++) {
      char t = digits[i];
      digits[i] = digits[d - 1 - i];
      digits[d - 1 - i] = t;
    }
  }
  for (u32 i = 0; i < d; i++) buf[n++] = digits[i];
  buf[n] = 0;
  draw_text(z, x, y, rgb, buf);
}
