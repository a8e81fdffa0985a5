// Mod pad hooks: a controller source that replaces what the host devices
// press, and a pad transform that rewrites the finished pad frame. Whatever a
// hook returns is validated; a bad result becomes a neutral pad, with a
// warning on the 1st, 601st, ... bad result. Main thread only.
#pragma once
#include <cstdint>

struct ModControllerState {
  uint32_t struct_size;  // 28
  uint32_t buttons;      // active low, <= 0xFFFF
  uint32_t lx, ly, rx, ry;
  uint32_t analog;  // 0 or 1
};

struct ModPadFrame {
  uint32_t struct_size;  // 40
  uint32_t buttons;
  uint32_t type;  // PadType, <= 3
  uint32_t axes[4];
  uint32_t extra[3];
};

// The raw pad input a transform sees.
struct ModPadInput {
  uint32_t struct_size;  // 44
  uint32_t player;
  uint32_t buttons;
  uint32_t type;
  uint32_t axes[4];
  uint32_t reserved[3];
};

using ModControllerSource = int (*)(int player, ModControllerState* state);
using ModPadTransformFn = int (*)(const ModPadInput* input, ModPadFrame* frame);

struct ModPadTransformDesc {
  uint32_t struct_size;    // 24
  uint32_t allowed_types;  // bit t: PadType t allowed; 1..15
  uint32_t initial_type;   // must be allowed
  ModPadTransformFn callback;
};

int pad_set_mod_source(int player, ModControllerSource source);
void pad_clear_mod_sources();
void pad_mod_source_new_frame();
bool pad_mod_source_registered(int player);
// 1 when a state was delivered (neutral: the source was removed or misbehaved).
int pad_mod_source_poll(int player, ModControllerState* out, int* neutral);

int pad_set_mod_transform(int player, const ModPadTransformDesc* desc);
void pad_clear_mod_transforms();
// A transform is registered or owes one neutral frame after its removal.
bool pad_mod_transform_pending(int player);
// The controller type a transform asks for at start (-1: none).
int pad_mod_transform_initial_type(int player);
// 1 when `out` was written: the transform's valid frame, the start frame when
// it changed nothing, or a neutral frame.
int pad_mod_transform_apply(int player, const ModPadInput* raw, const ModPadFrame* start, ModPadFrame* out);
