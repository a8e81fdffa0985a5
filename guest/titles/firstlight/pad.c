/* Controller input through the kernel's pad buffers (InitPAD/StartPAD), or
   the script's buttons in scripted mode. */
#include "guest/titles/firstlight/fl.h"

static u8 pad_buf[2][34];
static u32 script_buttons;

void pad_init(void) {
  InitPAD(pad_buf[0], sizeof pad_buf[0], pad_buf[1], sizeof pad_buf[1]);
  StartPAD();
  ChangeClearPAD(0);
}

u32 pad_connected(void) { return pad_buf[0][0] == 0x00; }

u32 pad_buttons(void) {
  if (scripted) return script_buttons;
  if (!pad_connected()) return 0;
  return ~(pad_buf[0][2] | ((u32)pad_buf[0][3] << 8)) & 0xFFFFu;
}

/* The fixed input of each scene: only the pad scene is steered; its last
   state (held while the picture stands still) shows a chord of buttons. */
void pad_script(u32 scene, u32 t) {
  u32 b = 0;
  if (scene == 2) {
    if (t < 30) b = PAD_RIGHT;
    else if (t < 55) b = PAD_DOWN | PAD_CROSS;
    else if (t < 75) b = PAD_LEFT | PAD_CIRCLE;
    else if (t < 90) b = PAD_UP | PAD_SQUARE;
    else b = PAD_TRIANGLE | PAD_R1 | PAD_L2 | PAD_SELECT;
  }
  script_buttons = b;
}
