/* First Light: the bundled test title. Shared types, device registers, the
   kernel calls it uses and the interfaces of its modules. */
#ifndef FIRSTLIGHT_FL_H
#define FIRSTLIGHT_FL_H

typedef unsigned int u32;
typedef int s32;
typedef unsigned short u16;
typedef short s16;
typedef unsigned char u8;
typedef signed char s8;
typedef unsigned int size_t;
#define NULL ((void*)0)

#define IO32(a) (*(volatile u32*)(a))
#define IO16(a) (*(volatile u16*)(a))
#define IO8(a) (*(volatile u8*)(a))

#define I_STAT IO32(0x1F801070)
#define I_MASK IO32(0x1F801074)
#define GP0 IO32(0x1F801810)
#define GP1 IO32(0x1F801814)
#define GPUSTAT IO32(0x1F801814)
#define DPCR IO32(0x1F8010F0)
#define DICR IO32(0x1F8010F4)
#define DMA_MADR(n) IO32(0x1F801080 + (n) * 0x10)
#define DMA_BCR(n) IO32(0x1F801084 + (n) * 0x10)
#define DMA_CHCR(n) IO32(0x1F801088 + (n) * 0x10)
#define MDEC_CMD IO32(0x1F801820)
#define MDEC_CTRL IO32(0x1F801824)

/* ---- Kernel calls (bios_calls.S) ---------------------------------------- */
s32 FileOpen(const char* name, u32 mode);
s32 FileSeek(s32 fd, s32 offset, s32 whence);
s32 FileRead(s32 fd, void* buf, s32 n);
s32 FileWrite(s32 fd, const void* buf, s32 n);
s32 FileClose(s32 fd);
void* memcpy(void* d, const void* s, size_t n);
void* memset(void* d, int c, size_t n);
int memcmp(const void* a, const void* b, size_t n);
size_t strlen(const char* s);
int printf(const char* fmt, ...);
void FlushCache(void);
u32 SetRCnt(u32 spec, u32 target, u32 flag);
u32 GetRCnt(u32 spec);
u32 StartRCnt(u32 spec);
u32 StopRCnt(u32 spec);
u32 OpenEvent(u32 cls, u32 spec, u32 mode, void (*handler)(void));
u32 CloseEvent(u32 ev);
u32 WaitEvent(u32 ev);
u32 TestEvent(u32 ev);
u32 EnableEvent(u32 ev);
u32 DisableEvent(u32 ev);
u32 InitPAD(u8* buf1, u32 size1, u8* buf2, u32 size2);
u32 StartPAD(void);
u32 StopPAD(void);
u32 InitCARD(u32 pad_enable);
u32 StartCARD(void);
u32 StopCARD(void);
u32 format(const char* device);
u32 erase(const char* name);
u32 ChangeClearPAD(u32 mode);
u32 ChangeClearRCnt(u32 t, u32 flag);
u32 EnterCriticalSection(void);
void ExitCriticalSection(void);

#define EVCLASS_RCNT(n) (0xF2000000u + (n))
#define EVCLASS_VBLANK 0xF2000003u
#define EVSPEC_INTERRUPT 0x0002u
#define EV_MODE_CALL 0x1000u
#define EV_MODE_READY 0x2000u
#define FILE_READ 0x0001u
#define FILE_WRITE 0x0002u
#define FILE_CREATE 0x0200u

/* ---- Screen and frame loop (gpu.c) --------------------------------------- */
#define SCREEN_W 320
#define SCREEN_H 240
#define OT_LEN 256
#define PRIM_BYTES 0x8000

/* Texture pages in VRAM (x in halfwords, y in lines). */
#define FONT_TX 640
#define FONT_TY 0
#define FONT_CLUT_X 640
#define FONT_CLUT_Y 480
#define TEX8_TX 704
#define TEX8_TY 0
#define TEX8_CLUT_X 640
#define TEX8_CLUT_Y 481
#define TEX15_TX 768
#define TEX15_TY 0
#define TEX4_TX 640
#define TEX4_TY 256
#define TEX4_CLUT_X 640
#define TEX4_CLUT_Y 482
#define CUBE_TX 832
#define CUBE_TY 0
#define MOVIE_X 704
#define MOVIE_Y 256

void gpu_init(void);
void gpu_upload(u32 x, u32 y, u32 w, u32 h, const void* data);
void gpu_download(u32 x, u32 y, u32 w, u32 h, void* data);
/* Starts a frame: clears the ordering table of the back buffer by DMA. */
void frame_begin(u32 clear_rgb);
/* Draws the frame's ordering table by linked-list DMA and waits until the
   GPU is done. */
void frame_draw(void);
/* frame_draw, then waits for VBlank and shows the finished buffer. */
void frame_end(void);
/* The bar at the top of every frame: the title and the scene. */
void frame_header(u32 index, const char* name);
void vblank_wait(void);
u32* prim_alloc(u32 z, u32 words);
u32 draw_buffer_y(void);
extern u32 frame_count;

u16 tpage(u32 tx, u32 ty, u32 depth, u32 abr);
u16 clut(u32 x, u32 y);

/* Primitives into the ordering table at depth z (0 = nearest). */
void draw_rect(u32 z, s32 x, s32 y, s32 w, s32 h, u32 rgb);
void draw_rect_semi(u32 z, s32 x, s32 y, s32 w, s32 h, u32 rgb, u32 abr);
void draw_line(u32 z, s32 x0, s32 y0, s32 x1, s32 y1, u32 rgb0, u32 rgb1);
void draw_tri_gouraud(u32 z, const s16* xy, const u32* rgb);
void draw_sprite(u32 z, s32 x, s32 y, s32 w, s32 h, u32 u, u32 v, u16 tp, u16 cl, u32 tint);
void draw_text(u32 z, s32 x, s32 y, u32 rgb, const char* text);
void draw_textf_u32(u32 z, s32 x, s32 y, u32 rgb, const char* label, u32 value, int hex);
void draw_mode(u32 z, u16 tp);

/* ---- Pad (pad.c) --------------------------------------------------------- */
#define PAD_SELECT 0x0001u
#define PAD_START 0x0008u
#define PAD_UP 0x0010u
#define PAD_RIGHT 0x0020u
#define PAD_DOWN 0x0040u
#define PAD_LEFT 0x0080u
#define PAD_L2 0x0100u
#define PAD_R2 0x0200u
#define PAD_L1 0x0400u
#define PAD_R1 0x0800u
#define PAD_TRIANGLE 0x1000u
#define PAD_CIRCLE 0x2000u
#define PAD_CROSS 0x4000u
#define PAD_SQUARE 0x8000u
void pad_init(void);
/* Buttons held (1 = pressed) this frame: the controller's, or in scripted
   mode the script's. */
u32 pad_buttons(void);
u32 pad_connected(void);
void pad_script(u32 scene, u32 t);

/* ---- GTE (gte.c) --------------------------------------------------------- */
void gte_enable(void);
s32 isin(u32 angle);  /* angle 0..4095 = one turn; result 4096 = 1.0 */
s32 icos(u32 angle);

/* ---- Sound and disc (sound.c, cd.c) -------------------------------------- */
void spu_init(void);
void spu_play_tone(void);
void spu_stop(void);
void spu_key_off(u32 mask);
void spu_key_on(u32 mask);
u32 spu_voice_level(u32 voice);
int cd_play_track(u32 track);
void cd_stop(void);
u32 cd_find_file(const char* name);
int cd_play_xa(u32 lba, u8 file, u8 channel);

/* ---- Scenes --------------------------------------------------------------- */
typedef struct Scene {
  const char* name;
  void (*enter)(void);
  /* Draws frame n (0-based) of the scene; returns 1 to leave early. */
  int (*frame)(u32 n, u32 buttons, u32 pressed);
  void (*leave)(void);
} Scene;

/* An extra view of the 3D scene for the host's render passes (nothing in the
   title calls it): see scene_3d.c. */
u32 scene_3d_extra_view(u32 frac_q16);

extern const Scene scene_2d, scene_3d, scene_pad, scene_card, scene_callbacks, scene_sound, scene_movie, scene_xa,
    scene_camera;

/* What a host test reads: the running scene and whether its picture is
   holding still, at a fixed address. */
typedef struct TitleStatus {
  u32 magic;  /* STATUS_MAGIC */
  u32 scene;  /* index in the scene list */
  u32 phase;  /* STATUS_* */
  u32 frame;  /* frames of the current scene */
  u32 result; /* scene-specific outcome (card: 1 = record read back equal) */
  u32 total_frames;
  u32 options; /* OPTION_*: variants a host test asks for (RAM starts zeroed) */
  u32 hold_at; /* non-zero: no frame is drawn while total_frames >= hold_at, so a
                  host test moves the run on a known number of frames at a time */
} TitleStatus;
#define STATUS_ADDR 0x801F0000u
#define STATUS_MAGIC 0x53544C46u /* "FLTS" */
#define STATUS_RUNNING 1u
#define STATUS_HOLDING 2u
#define STATUS_DONE 3u
/* The 3D cube turns at a quarter of its speed and draws a marker triangle
   whose X is the scene frame, so a test can tell each frame's angle. */
#define OPTION_SLOW_CUBE 1u
/* Scripted scenes hold their still picture longer: the first scene for 900
   frames, every later one for 160, so a host tool that starts acting at
   frame 900 and then every 150 frames or so meets each scene. */
#define OPTION_LONG_SCENES 2u
/* The camera scene (the last) is part of a scripted run only with this
   option, and then alone: every other scene ends at once. */
#define OPTION_CAMERA_SCENE 4u
/* The 3D scene also draws a Gouraud-shaded quad with four known corners and
   colours in its top-right corner, for the GPU's quad capture. */
#define OPTION_SHADED_QUAD 8u
#define title_status ((volatile TitleStatus*)STATUS_ADDR)

extern int scripted;
extern u32 scene_time;
extern int scene_holding;
#endif
