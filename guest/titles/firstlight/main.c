/* First Light: a tour of the console's devices in scenes. Interactively,
   START moves to the next scene. When the disc carries SCRIPT.DAT, every
   scene runs for a fixed number of frames with scripted pad input, the last
   frames holding a still picture, and the program then returns to the BIOS. */
#include "guest/titles/firstlight/fl.h"

#define SCENE_FRAMES 120
#define HOLD_FRAMES 30
#define LONG_FIRST_SCENE_FRAMES 900
#define LONG_SCENE_FRAMES 160

int scripted;
u32 scene_time;   /* animation time of the current scene, frozen while holding */
int scene_holding;

static const Scene* const scenes[] = {
    &scene_2d, &scene_3d, &scene_pad, &scene_card, &scene_callbacks, &scene_sound, &scene_movie, &scene_xa,
    &scene_camera,
};
#define SCENE_COUNT (sizeof scenes / sizeof scenes[0])
#define CAMERA_SCENE (SCENE_COUNT - 1)

/* A scripted run plays the camera scene only when a test asks for it, and
   then nothing else. */
static int camera_only(void) { return (title_status->options & OPTION_CAMERA_SCENE) != 0; }

static int disc_has(const char* path) {
  s32 fd = FileOpen(path, FILE_READ);
  if (fd < 0) return 0;
  FileClose(fd);
  return 1;
}

static void status_set(u32 scene, u32 phase, u32 frame) {
  title_status->scene = scene;
  title_status->frame = frame;
  title_status->phase = phase;
}

/* Frames a scripted scene runs; animation and pad script stop after
   SCENE_FRAMES - HOLD_FRAMES whatever the length, so results do not change. */
static u32 scene_length(u32 index) {
  if (!(title_status->options & OPTION_LONG_SCENES)) return SCENE_FRAMES;
  return index == 0 ? LONG_FIRST_SCENE_FRAMES : LONG_SCENE_FRAMES;
}

void frame_header(u32 index, const char* name) {
  draw_rect(1, 0, 0, SCREEN_W, 14, 0x502810);
  draw_text(0, 6, 3, 0x808080, "FIRST LIGHT");
  draw_textf_u32(0, 120, 3, 0x60A0A0, "SCENE ", index + 1, 0);
  draw_text(0, 184, 3, 0x80C080, name);
  if (!scripted) draw_text(0, 6, SCREEN_H - 12, 0x606060, "START: NEXT SCENE");
}

static u32 run_scene(u32 index) {
  const Scene* s = scenes[index];
  printf("firstlight: scene %u %s\n", index, s->name);
  title_status->result = 0;
  status_set(index, STATUS_RUNNING, 0);
  s->enter();
  u32 prev = 0xFFFFu; /* nothing counts as pressed on the first frame */
  u32 n = 0;
  for (;; n++) {
    /* Held by a host test until it moves hold_at on: a wait like any game's
       (the kernel keeps reading the pads each VBlank), drawing nothing. */
    while (title_status->hold_at && title_status->total_frames >= title_status->hold_at) vblank_wait();
    scene_holding = scripted && n >= SCENE_FRAMES - HOLD_FRAMES;
    scene_time = scene_holding ? SCENE_FRAMES - HOLD_FRAMES : n;
    if (scripted) pad_script(index, scene_time);
    u32 buttons = pad_buttons();
    u32 pressed = buttons & ~prev;
    prev = buttons;
    frame_begin(0x201008);
    frame_header(index, s->name);
    int leave = s->frame(scene_time, buttons, pressed);
    frame_end();
    title_status->total_frames++;
    status_set(index, scene_holding ? STATUS_HOLDING : STATUS_RUNNING, n + 1);
    if (scripted ? n + 1 >= scene_length(index) : (leave || (pressed & PAD_START))) break;
    if (scripted && index != CAMERA_SCENE && camera_only()) break;
  }
  s->leave();
  printf("firstlight: scene %u %s done after %u frames (result %u)\n", index, s->name, n + 1,
         title_status->result);
  return title_status->result;
}

/* Main RAM size: 2 MiB shows itself again 2 MiB higher, 8 MiB does not. Only
   the low word is written, so the probe changes nothing on either machine. */
static volatile u32 ram_probe;
static u32 ram_mib(void) {
  volatile u32* above = (volatile u32*)((u32)&ram_probe + 0x200000);
  ram_probe = 0x52414D31;
  if (*above != ram_probe) return 8;
  ram_probe = 0x52414D32;
  return *above == ram_probe ? 2 : 8;
}

int main(void) {
  title_status->magic = STATUS_MAGIC;
  title_status->total_frames = 0;
  status_set(0, 0, 0);
  printf("firstlight: start\n");
  printf("firstlight: main RAM %u MiB\n", ram_mib());
  EnterCriticalSection();
  gpu_init();
  gte_enable();
  pad_init();
  ExitCriticalSection();
  scripted = disc_has("cdrom:\\SCRIPT.DAT;1");
  printf("firstlight: %s mode\n", scripted ? "scripted" : "interactive");
  if (scripted) {
    for (u32 i = 0; i < SCENE_COUNT; i++) {
      if (camera_only() ? i != CAMERA_SCENE : i == CAMERA_SCENE) continue;
      run_scene(i);
    }
    status_set(SCENE_COUNT, STATUS_DONE, 0);
    printf("firstlight: scripted run complete, %u frames\n", title_status->total_frames);
    return 0;
  }
  for (u32 i = 0;; i = (i + 1) % SCENE_COUNT) run_scene(i);
}
