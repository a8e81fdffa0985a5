/* Sound (SPU tones with envelope and reverb, the CD audio track) and the
   movie (frames read from the disc, decoded by the MDEC through DMA). */
#include "guest/titles/firstlight/fl.h"

/* ---- Sound -------------------------------------------------------------- */

static int cd_playing;
static u32 level_peak;

static void snd_enter(void) {
  spu_init();
  spu_play_tone();
  cd_playing = cd_play_track(2);
  level_peak = 0;
  printf("firstlight: sound: tones keyed on, CD audio track 2 %s\n", cd_playing ? "playing" : "refused");
}

static int snd_frame(u32 t, u32 buttons, u32 pressed) {
  (void)buttons;
  (void)pressed;
  if (!scene_holding) {
    /* Let the tones ring out and strike them again. */
    if (t == 50) spu_key_off(0x3);
    if (t == 70) spu_key_on(0x1);
    if (t == 85) spu_key_on(0x2);
    for (u32 v = 0; v < 2; v++) {
      u32 l = spu_voice_level(v);
      if (l > level_peak) level_peak = l;
    }
  }
  title_status->result = level_peak > 0x100 && cd_playing;
  draw_text(2, 8, 24, 0x808080, "SPU: TWO ADPCM TONES, ADSR, REVERB");
  draw_text(2, 8, 36, 0x808080, "CD AUDIO: TRACK 2");
  draw_text(2, 8, 56, cd_playing ? 0x40FF40 : 0x4040FF, cd_playing ? "CD AUDIO PLAYING" : "CD AUDIO REFUSED");
  draw_text(2, 8, 68, level_peak > 0x100 ? 0x40FF40 : 0x4040FF,
            level_peak > 0x100 ? "VOICES SOUNDING" : "VOICES SILENT");
  if (!scene_holding) {
    /* Live envelope levels. */
    for (u32 v = 0; v < 2; v++) {
      u32 l = spu_voice_level(v) >> 7;
      draw_rect(4, 8, 90 + (s32)v * 12, (s32)(l > 300 ? 300 : l), 8, v ? 0xFF8040 : 0x40C0FF);
    }
  }
  return 0;
}

static void snd_leave(void) {
  spu_stop();
  if (cd_playing) cd_stop();
}

const Scene scene_sound = {"SOUND", snd_enter, snd_frame, snd_leave};

/* ---- Movie ---------------------------------------------------------------- */

#define MOVIE_MAX_BYTES (96 * 1024)
#define MB_WORDS (16 * 16 / 2)

static u32 movie[MOVIE_MAX_BYTES / 4];
static u32 movie_frames, movie_w, movie_h;
static u32* frame_at[32];
static u32 frame_words[32];
static u32 decoded[128 * 96 / 2];
static u32 shown_frame = 0xFFFFFFFFu;
static const char* movie_state;

static int movie_load(void) {
  s32 fd = FileOpen("cdrom:\\MOVIE.BIN;1", FILE_READ);
  if (fd < 0) return 0;
  s32 got = FileRead(fd, movie, MOVIE_MAX_BYTES);
  FileClose(fd);
  if (got < 16 + 64 + 128 || movie[0] != 0x564D4C46u) return 0; /* "FLMV" */
  movie_frames = movie[1];
  movie_w = movie[2];
  movie_h = movie[3];
  if (movie_frames == 0 || movie_frames > 32 || movie_w != 128 || movie_h != 96) return 0;
  u32 pos = (16 + 64 + 128) / 4;
  u32 words = (u32)got / 4;
  for (u32 f = 0; f < movie_frames; f++) {
    /* A frame's length must fit in what was read (checked without overflow). */
    if (pos >= words || movie[pos] == 0 || movie[pos] > words - pos - 1) return 0;
    frame_words[f] = movie[pos];
    frame_at[f] = &movie[pos + 1];
    pos += 1 + movie[pos];
  }
  return 1;
}

static void mdec_tables(void) {
  const u8* q = (const u8*)&movie[4];
  const u32* scale = &movie[4 + 16];
  MDEC_CTRL = 0x80000000u; /* reset */
  MDEC_CTRL = 0x60000000u; /* data in and out by DMA */
  MDEC_CMD = 0x40000001u;  /* luma and chroma quantisation tables */
  for (u32 pass = 0; pass < 2; pass++)
    for (u32 i = 0; i < 64; i += 4) MDEC_CMD = q[i] | (q[i + 1] << 8) | (q[i + 2] << 16) | ((u32)q[i + 3] << 24);
  MDEC_CMD = 0x60000000u; /* IDCT table */
  for (u32 i = 0; i < 32; i++) MDEC_CMD = scale[i];
}

static void movie_decode(u32 f) {
  u32 words = frame_words[f];
  u32 out_words = movie_w * movie_h / 2;
  /* Out first: it waits for decoded macroblocks. */
  DMA_MADR(1) = (u32)decoded;
  DMA_BCR(1) = ((out_words / 32) << 16) | 32u;
  DMA_CHCR(1) = 0x01000200u;
  MDEC_CMD = 0x38000000u | words; /* decode to 15-bit pixels */
  DMA_MADR(0) = (u32)frame_at[f];
  DMA_BCR(0) = (words << 16) | 1u;
  DMA_CHCR(0) = 0x01000201u;
  for (u32 i = 0; i < 0x400000 && (DMA_CHCR(1) & 0x01000000u); i++) {}
  /* Macroblocks come out column by column, 16x16 pixels each. */
  u32 mb = 0;
  for (u32 mx = 0; mx < movie_w; mx += 16)
    for (u32 my = 0; my < movie_h; my += 16) gpu_upload(MOVIE_X + mx, MOVIE_Y + my, 16, 16, &decoded[mb++ * MB_WORDS]);
}

static void mv_enter(void) {
  shown_frame = 0xFFFFFFFFu;
  if (!movie_load()) {
    movie_frames = 0;
    movie_state = "MOVIE.BIN MISSING OR DAMAGED";
  } else {
    mdec_tables();
    movie_state = "MDEC 15-BIT, DMA0 IN, DMA1 OUT";
  }
  printf("firstlight: movie: %u frames\n", movie_frames);
}

static int mv_frame(u32 t, u32 buttons, u32 pressed) {
  (void)buttons;
  (void)pressed;
  draw_text(2, 8, 24, 0x808080, movie_state);
  if (!movie_frames) return 0;
  u32 f = (t / 4) % movie_frames;
  if (f != shown_frame) {
    movie_decode(f);
    shown_frame = f;
  }
  title_status->result = 1;
  /* The 128x96 picture doubled: a raw-textured quad from its VRAM page. */
  u32* p = prim_alloc(10, 9);
  s32 x0 = 32, y0 = 46, x1 = 32 + 256, y1 = 46 + 192;
  p[0] = 0x2D808080u;
  p[1] = ((u32)y0 << 16) | (u32)x0;
  p[2] = 0;
  p[3] = ((u32)y0 << 16) | (u32)x1;
  p[4] = ((u32)tpage(MOVIE_X, MOVIE_Y, 2, 0) << 16) | 127u;
  p[5] = ((u32)y1 << 16) | (u32)x0;
  p[6] = 95u << 8;
  p[7] = ((u32)y1 << 16) | (u32)x1;
  p[8] = 127u | (95u << 8);
  draw_textf_u32(2, 8, 34, 0x80C080, "FRAME ", f + 1, 0);
  return 0;
}

static void mv_leave(void) {}

const Scene scene_movie = {"MOVIE", mv_enter, mv_frame, mv_leave};

/* ---- XA stream: ADPCM sectors of file 1, channel 0 of eight interleaved,
   decoded by the CD-ROM controller into the mix ---------------------------- */

static int xa_playing;

static void xa_enter(void) {
  spu_init();
  u32 lba = cd_find_file("STREAM.XA;1");
  xa_playing = lba && cd_play_xa(lba, 1, 0);
  title_status->result = xa_playing;
  printf("firstlight: xa: STREAM.XA at sector %u, %s\n", lba, xa_playing ? "playing" : "refused");
}

static int xa_frame(u32 t, u32 buttons, u32 pressed) {
  (void)t;
  (void)buttons;
  (void)pressed;
  draw_text(2, 8, 24, 0x808080, "XA-ADPCM STREAM FROM THE DISC");
  draw_text(2, 8, 36, 0x808080, "FILE 1, CHANNEL 0 OF 8, 37.8 KHZ MONO");
  draw_text(2, 8, 56, xa_playing ? 0x40FF40 : 0x4040FF, xa_playing ? "XA STREAM PLAYING" : "XA STREAM REFUSED");
  return 0;
}

static void xa_leave(void) {
  if (xa_playing) cd_stop();
  spu_stop();
}

const Scene scene_xa = {"XA STREAM", xa_enter, xa_frame, xa_leave};
