// Screenshot bursts of the OpenGL present path: PSX_PRESENT_SHOT_BURST=N
// turns the next staged screenshot request into N consecutive presented
// frames, written as "<path>_<index>_<r|g>_f<frame>.png" once all are taken.
#pragma once
#include <cstdint>

enum : int { SHOT_BURST_MAX = 240 };

struct ShotBurst {
  int length;    // frames per burst, 0 = no bursts
  int captured;  // frames taken so far (0: none in progress)
  char base[512];
  int width, height;  // window size when the burst began
  uint8_t* frames[SHOT_BURST_MAX];
  char kind[SHOT_BURST_MAX];  // 'r' real, 'g' generated in-between frame
  uint64_t frame_no[SHOT_BURST_MAX];
};

// The burst length of an environment value: its integer clamped to 0..240,
// 0 when unset, not a number or not positive.
int shot_burst_length(const char* text);
void shot_burst_init(ShotBurst* b, int length);
// 1 while a burst waits for more frames.
int shot_burst_running(const ShotBurst* b);
// Starts a burst for a staged path and the current window size.
void shot_burst_begin(ShotBurst* b, const char* path, int width, int height);
// Hands over one presented frame (rgb malloc'd, owned by the burst from here;
// null when it could not be read). Returns -1 while the burst goes on, else
// the written result of the finished burst (1 only when every frame was
// taken and written). A frame of another size ends the burst with what it has.
int shot_burst_add(ShotBurst* b, uint8_t* rgb, int width, int height, char kind, uint64_t frame);
// Writes and frees what was captured, resets the burst; 1 when every slot was written.
int shot_burst_write(ShotBurst* b);
