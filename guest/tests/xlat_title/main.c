/* A tiny title for the game code table glue: a frame loop over a state
 * machine (a jump table), an update function called directly and through a
 * pointer, and a checksum of the frame results. */
#include "guest/tests/xlat_cmp/cmp.h"

volatile u32 out[256];

struct Actor {
  s32 x, y, vx, vy;
};
static struct Actor actors[8];

NOINLINE static void move(struct Actor* a) {
  a->x += a->vx;
  a->y += a->vy;
  if (a->x < 0 || a->x > 320) a->vx = -a->vx;
  if (a->y < 0 || a->y > 240) a->vy = -a->vy;
}

NOINLINE static u32 scene(u32 state, u32 frame) {
  switch (state) {
    case 0: return frame * 3u;
    case 1: return frame ^ 0x55u;
    case 2: return frame << 2;
    case 3: return frame + 1000u;
    case 4: return frame / 3u;
    case 5: return ~frame;
    default: return 0;
  }
}

static void (*volatile update)(struct Actor*) = move;

int main(void) {
  for (int i = 0; i < 8; i++) {
    actors[i].x = i * 40;
    actors[i].y = i * 30;
    actors[i].vx = 3 - i;
    actors[i].vy = i - 4;
  }
  u32 sum = 0;
  for (u32 frame = 0; frame < 200; frame++) {
    for (int i = 0; i < 8; i++) {
      if (i & 1) update(&actors[i]);
      else move(&actors[i]);
    }
    sum = sum * 31u + scene(frame % 7u, frame);
    out[frame & 127] = sum;
  }
  for (int i = 0; i < 8; i++) out[128 + i] = (u32)(actors[i].x * 1000 + actors[i].y);
  return (int)sum;
}
