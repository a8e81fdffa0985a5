/* Scenes for the pad, the memory card and the kernel's event callbacks. */
#include "guest/titles/firstlight/fl.h"

/* ---- Pad: every button as a lamp, the d-pad moves a sprite -------------- */

typedef struct Lamp {
  /* Mask tested against the pad word, in which pad_buttons has already turned a held button into a
     1. */
  u32 bit;
  s16 x, y;
  const char* label;
} Lamp;

static const Lamp lamps[] = {
    {PAD_UP, 40, 60, "UP"},         {PAD_DOWN, 40, 100, "DN"},    {PAD_LEFT, 12, 80, "LT"},
    {PAD_RIGHT, 68, 80, "RT"},      {PAD_TRIANGLE, 250, 60, "TR"}, {PAD_CROSS, 250, 100, "X"},
    {PAD_SQUARE, 222, 80, "SQ"},    {PAD_CIRCLE, 278, 80, "CI"},  {PAD_L1, 12, 30, "L1"},
    {PAD_L2, 40, 30, "L2"},         {PAD_R1, 250, 30, "R1"},      {PAD_R2, 278, 30, "R2"},
    {PAD_SELECT, 120, 80, "SEL"},   {PAD_START, 170, 80, "STA"},
};

/* Top left corner of the sprite, carried from frame to frame and reset on entry. */
static s32 sprite_x, sprite_y;

static void pad_enter(void) {
  sprite_x = 144;
  sprite_y = 150;
}

/* Moves on held buttons rather than new presses, so a direction adds 2 pixels in every frame it
   stays down. */
static int pad_frame(u32 t, u32 buttons, u32 pressed) {
  (void)t;
  (void)pressed;
  if (!scene_holding) {
    if (buttons & PAD_LEFT) sprite_x -= 2;
    if (buttons & PAD_RIGHT) sprite_x += 2;
    if (buttons & PAD_UP) sprite_y -= 2;
    if (buttons & PAD_DOWN) sprite_y += 2;
    if (sprite_x < 0) sprite_x = 0;
    if (sprite_x > SCREEN_W - 32) sprite_x = SCREEN_W - 32;
    /* Keeps the sprite below the lamps, the lowest of which end at 100 + 14 = 114. */
    if (sprite_y < 120) sprite_y = 120;
    /* The expected scripted result depends on this bound: 25 frames down from 150 would reach 200,
       the clamp stops at 192, and 15 frames up then give 162. */
    if (sprite_y > SCREEN_H - 48) sprite_y = SCREEN_H - 48;
  }
  /* Where the script's moves end: right 30, down 25 (to the edge), left 20,
     up 15 frames, 2 pixels each. */
  if (scripted) title_status->result = sprite_x == 164 && sprite_y == 162;
  for (u32 i = 0; i < sizeof lamps / sizeof lamps[0]; i++) {
    const Lamp* l = &lamps[i];
    int on = (buttons & l->bit) != 0;
    draw_rect(6, l->x, l->y, 26, 14, on ? 0x20E0FF : 0x403020);
    draw_text(4, l->x + 1, l->y + 3, on ? 0x000000 : 0x808080, l->label);
  }
  draw_textf_u32(2, 8, SCREEN_H - 30, 0x808080, "BUTTONS ", buttons, 1);
  draw_text(2, 160, SCREEN_H - 30, 0x808080,
            scripted ? "INPUT: SCRIPT" : pad_connected() ? "INPUT: PAD 1" : "INPUT: NO PAD");
  /* This scene uploads no texture. It uses what textures_make left in VRAM when the 2D or 3D scene
     was entered, so one of them has to run earlier. */
  draw_sprite(5, sprite_x, sprite_y, 32, 32, 0, 0, tpage(TEX4_TX, TEX4_TY, 0, 0), clut(TEX4_CLUT_X, TEX4_CLUT_Y),
              0x808080);
  return 0;
}

static void pad_leave(void) {}

/* pad_script steers scene index 2, so this entry must stay third in the scenes table. */
const Scene scene_pad = {"PAD", pad_enter, pad_frame, pad_leave};

/* ---- Memory card: save a record through the kernel's file calls, read it
   back and compare --------------------------------------------------------- */

#define CARD_FILE "bu00:FIRSTLIGHT"
/* The kernel transfers card files in 128-byte sectors, so the record is exactly one. */
#define RECORD_BYTES 128

static u8 record_out[RECORD_BYTES];
static u8 record_in[RECORD_BYTES];
static const char* card_state;
static u32 card_ok;

/* Fills all RECORD_BYTES of r: 25 characters of heading, zeros up to byte 31, then a pattern that
   wraps at 256, so byte 36 is 255 and byte 37 is 6. */
void card_record_make(u8* r) {
  static const char head[] = "FIRSTLIGHT SAVE RECORD v1";
  memset(r, 0, RECORD_BYTES);
  for (u32 i = 0; i < sizeof head - 1; i++) r[i] = (u8)head[i];
  for (u32 i = 32; i < RECORD_BYTES; i++) r[i] = (u8)(i * 7 + 3);
}

/* Returns a descriptor, or a negative value on failure. An existing file is tried first, so a
   later visit overwrites the same record. */
static s32 card_open_for_write(void) {
  s32 fd = FileOpen(CARD_FILE, FILE_WRITE);
  if (fd >= 0) return fd;
  /* The upper half of the mode is the file's size in card blocks, here one. */
  fd = FileOpen(CARD_FILE, FILE_CREATE | (1u << 16));
  if (fd >= 0) return fd;
  /* An unformatted card: format it once and try again. */
  if (!format("bu00:")) return -1;
  return FileOpen(CARD_FILE, FILE_CREATE | (1u << 16));
}

static void card_enter(void) {
  card_ok = 0;
  InitCARD(1);
  StartCARD();
  card_record_make(record_out);
  /* Interactive mode comes back to this scene, and a failed save must not show the bytes of an
     earlier visit. */
  memset(record_in, 0, sizeof record_in);
  s32 fd = card_open_for_write();
  if (fd < 0) {
    card_state = "NO CARD IN SLOT 1";
  } else if (FileWrite(fd, record_out, RECORD_BYTES) != RECORD_BYTES) {
    FileClose(fd);
    card_state = "WRITE FAILED";
  } else {
    FileClose(fd);
    /* Opening the file again makes the read start at its first byte. */
    fd = FileOpen(CARD_FILE, FILE_READ);
    if (fd < 0) {
      card_state = "SAVED FILE NOT FOUND";
    } else {
      s32 got = FileRead(fd, record_in, RECORD_BYTES);
      FileClose(fd);
      card_ok = got == RECORD_BYTES && memcmp(record_in, record_out, RECORD_BYTES) == 0;
      card_state = card_ok ? "RECORD SAVED AND READ BACK" : "READ BACK DIFFERS";
    }
  }
  title_status->result = card_ok;
  printf("firstlight: memory card: %s\n", card_state);
}

static int card_frame(u32 t, u32 buttons, u32 pressed) {
  (void)t;
  (void)buttons;
  (void)pressed;
  draw_text(2, 8, 24, 0x808080, "MEMORY CARD SLOT 1, FILE FIRSTLIGHT");
  draw_text(2, 8, 40, card_ok ? 0x40FF40 : 0x4040FF, card_state);
  /* The record as read back, 16 bytes a line. */
  for (u32 line = 0; line < 8; line++) {
    /* A line shows the first 12 of its 16 bytes: 24 digits, 3 spaces and the terminator use 28
       characters. */
    char hex[40];
    u32 n = 0;
    for (u32 i = 0; i < 12; i++) {
      u8 b = record_in[line * 16 + i];
      hex[n++] = "0123456789ABCDEF"[b >> 4];
      hex[n++] = "0123456789ABCDEF"[b & 15];
      if (i % 4 == 3) hex[n++] = ' ';
    }
    hex[n] = 0;
    draw_text(2, 8, 60 + (s32)line * 11, 0x70A070, hex);
  }
  char text[17];
  for (u32 i = 0; i < 16; i++) text[i] = record_in[i] >= 32 && record_in[i] < 127 ? (char)record_in[i] : '.';
  text[16] = 0;
  draw_text(2, 8, 160, 0x808080, text);
  return 0;
}

static void card_leave(void) { StopCARD(); }

const Scene scene_card = {"MEMORY CARD", card_enter, card_frame, card_leave};

/* ---- Callbacks: a root counter at 100 Hz and VBlank, both as kernel events
   with handlers --------------------------------------------------------- */

static volatile u32 rcnt_calls, vblank_calls;
static u32 rcnt_event, vblank_cb_event;
static u32 rate_seen; /* root counter events per 60 VBlanks, measured once */

/* Runs from the interrupt while the scene's code is executing, hence the volatile counter. */
static void on_rcnt(void) { rcnt_calls++; }
static void on_vblank(void) { vblank_calls++; }

static void cb_enter(void) {
  /* With interrupts held off, neither handler can count before both events and the timer are set
     up. */
  EnterCriticalSection();
  rcnt_calls = vblank_calls = 0;
  rate_seen = 0;
  rcnt_event = OpenEvent(EVCLASS_RCNT(2), EVSPEC_INTERRUPT, EV_MODE_CALL, on_rcnt);
  vblank_cb_event = OpenEvent(EVCLASS_VBLANK, EVSPEC_INTERRUPT, EV_MODE_CALL, on_vblank);
  EnableEvent(rcnt_event);
  EnableEvent(vblank_cb_event);
  /* 33.8688 MHz / 8 / 42336 = 100 Hz. */
  SetRCnt(EVCLASS_RCNT(2), 42336, 0x1000 | 0x0001);
  StartRCnt(EVCLASS_RCNT(2));
  ExitCriticalSection();
}

/* 60 VBlanks at about 60 Hz last one second, so 100 events are expected, give or take 10. An
   unmeasured rate of 0 fails. */
static int rate_ok(void) { return rate_seen >= 90 && rate_seen <= 110; }

static int cb_frame(u32 t, u32 buttons, u32 pressed) {
  (void)buttons;
  (void)pressed;
  /* One snapshot serves the rate, the printed line and the bars, since the handlers may change the
     counters at any moment. */
  u32 rc = rcnt_calls, vb = vblank_calls;
  /* Frame 80 comes before a scripted run freezes t at 90. Testing vb keeps the division from
     dividing by zero. */
  if (t == 80 && !rate_seen && vb) {
    /* For example, 133 events in 80 VBlanks give 7980 / 80 = 99. */
    rate_seen = rc * 60 / vb;
    title_status->result = vb > 0 && rate_ok();
    printf("firstlight: callbacks: %u root counter events in %u VBlanks (%u per 60)\n", rc, vb, rate_seen);
  }
  draw_text(2, 8, 24, 0x808080, "KERNEL EVENTS WITH HANDLERS");
  draw_text(2, 8, 44, 0x808080, "ROOT COUNTER 2 AT 100 HZ");
  draw_text(2, 8, 56, 0x808080, "VBLANK");
  /* Live counts while running; a still verdict once measured. */
  if (!scene_holding) {
    draw_textf_u32(2, 240, 44, 0x80C080, "", rc, 0);
    draw_textf_u32(2, 240, 56, 0x80C080, "", vb, 0);
  }
  /* A bar per callback that fills with its count (one pixel per event). */
  u32 shown_rc = scene_holding ? 180 : rc, shown_vb = scene_holding ? 108 : vb;
  /* While holding, the bar lengths are constants, because the live counts keep rising and would
     change the still picture. */
  draw_rect(4, 8, 70, (s32)(shown_rc > 300 ? 300 : shown_rc), 6, 0x40C0FF);
  draw_rect(4, 8, 80, (s32)(shown_vb > 300 ? 300 : shown_vb), 6, 0xFFC040);
  if (rate_seen) draw_text(2, 8, 100, rate_ok() ? 0x40FF40 : 0x4040FF, rate_ok() ? "RATE OK" : "RATE WRONG");
  return 0;
}

/* Each entry opens two new events, so both must be closed here or repeated visits would use up the
   kernel's event table. */
static void cb_leave(void) {
  StopRCnt(EVCLASS_RCNT(2));
  DisableEvent(rcnt_event);
  DisableEvent(vblank_cb_event);
  CloseEvent(rcnt_event);
  CloseEvent(vblank_cb_event);
}

const Scene scene_callbacks = {"CALLBACKS", cb_enter, cb_frame, cb_leave};
