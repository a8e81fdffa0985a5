/*
 * Keeps one source and one transform per player and checks what their callbacks return before
 * handing it on. A source's answer is cached, so repeated polls agree until
 * pad_mod_source_new_frame or a new registration drops it; without that per-frame call the first
 * answer would be delivered forever. Removing either kind of hook leaves one neutral frame owed,
 * which the next uncached poll or the next apply delivers, so buttons the hook held are released.
 */
#include "input/pad_mod_hooks.h"

#include <cstdio>

namespace {

struct PlayerHooks {
  ModControllerSource source = nullptr;
  bool source_neutral_due = false;
  bool source_cached = false;
  ModControllerState source_cache{};
  bool source_cache_neutral = false;
  uint32_t source_invalid_count = 0;
  ModPadTransformDesc transform{};
  bool transform_registered = false;
  bool transform_neutral_due = false;
  uint32_t transform_invalid_count = 0;
};

PlayerHooks s_players[2];

// Active-low 0xFFFF means nothing pressed and 0x80 is a centred stick; 28 is the size of the seven
// 4-byte fields.
constexpr ModControllerState kNeutralState = {28, 0xFFFF, 0x80, 0x80, 0x80, 0x80, 1};
// Warnings of a misbehaving hook: the 1st, 601st, ... only (about every 10 s at 60 Hz).
constexpr uint32_t kWarnEvery = 600;

ModPadFrame neutral_frame(uint32_t type) { return {40, 0xFFFF, type, {0x80, 0x80, 0x80, 0x80}, {0, 0, 0}}; }

}  // namespace

int pad_set_mod_source(int player, ModControllerSource source) {
  if (player < 0 || player > 1) return 0;
  PlayerHooks& h = s_players[player];
  // Owed only when a source is really removed; swapping one source for another adds no neutral
  // frame, and clearing an empty slot leaves a pending one in place.
  if (h.source && !source) h.source_neutral_due = true;
  h.source = source;
  h.source_cached = false;
  h.source_invalid_count = 0;
  return 1;
}

void pad_clear_mod_sources() {
  for (int p = 0; p < 2; ++p) pad_set_mod_source(p, nullptr);
}

void pad_mod_source_new_frame() {
  for (PlayerHooks& h : s_players) h.source_cached = false;
}

// Turns false as soon as the source is removed, even while its neutral frame is still owed.
bool pad_mod_source_registered(int player) { return player >= 0 && player <= 1 && s_players[player].source; }

int pad_mod_source_poll(int player, ModControllerState* out, int* neutral) {
  if (neutral) *neutral = 0;
  if (player < 0 || player > 1 || !out) return 0;
  PlayerHooks& h = s_players[player];
  // source_cached is tested too because the neutral frame after a removal clears
  // source_neutral_due; later polls in that frame must still find the cached state.
  if (!h.source && !h.source_neutral_due && !h.source_cached) return 0;
  if (!h.source_cached) {
    // The callback starts from a valid neutral state, so it may fill in only the fields it wants
    // to change.
    ModControllerState state = kNeutralState;
    bool is_neutral = false;
    if (h.source_neutral_due) {
      h.source_neutral_due = false;
      is_neutral = true;
    } else if (h.source(player, &state)) {
      const bool valid = state.struct_size == 28 && state.buttons <= 0xFFFF && state.lx < 256 && state.ly < 256 &&
                         state.rx < 256 && state.ry < 256 && state.analog <= 1;
      if (!valid) {
        // The count is tested before it is incremented: 0 and 600 pass, so the message prints 1
        // and 601.
        if (h.source_invalid_count++ % kWarnEvery == 0)
          fprintf(stderr,
                  "veldrun: mod controller source (player %u) returned an invalid state (struct_size %u, expected "
                  "%u; buttons 0x%x lx %u ly %u rx %u ry %u analog %u); delivering neutral (%u so far)\n",
                  unsigned(player), state.struct_size, 28u, state.buttons, state.lx, state.ly, state.rx, state.ry,
                  state.analog, h.source_invalid_count);
        state = kNeutralState;
      } else if (state.analog == 0) {
        // A digital state has no sticks, so whatever the source left in them is centred; they
        // still had to pass the range check.
        state.lx = state.ly = state.rx = state.ry = 0x80;
      }
    } else {
      // A source that returns 0 may have written part of the state, so it is reset; the poll still
      // counts as delivered.
      state = kNeutralState;
    }
    h.source_cache = state;
    h.source_cache_neutral = is_neutral;
    h.source_cached = true;
  }
  *out = h.source_cache;
  if (neutral) *neutral = h.source_cache_neutral;
  return 1;
}

int pad_set_mod_transform(int player, const ModPadTransformDesc* desc) {
  if (player < 0 || player > 1) return 0;
  PlayerHooks& h = s_players[player];
  if (!desc) {
    if (h.transform_registered) h.transform_neutral_due = true;
    h.transform_registered = false;
    return 1;
  }
  // initial_type is limited to 3 before it is used as a shift. With allowed_types 3 (types 0 and
  // 1), initial_type 2 tests bit 4 and is rejected. A rejected description leaves the previous
  // transform registered.
  const bool ok = desc->struct_size == 24 && desc->callback && desc->allowed_types >= 1 && desc->allowed_types <= 15 &&
                  desc->initial_type <= 3 && (desc->allowed_types & (1u << desc->initial_type));
  if (!ok) {
    fprintf(stderr,
            "veldrun: mod pad transform (player %u) rejected: struct_size %u (expected %u), callback %s, "
            "allowed_types 0x%x, initial_type %u\n",
            unsigned(player), desc->struct_size, 24u, desc->callback ? "set" : "NULL", desc->allowed_types,
            desc->initial_type);
    return 0;
  }
  // The description is copied, so the caller need not keep it. A neutral frame still owed by an
  // earlier transform is cancelled, as the new one takes over at once.
  h.transform = *desc;
  h.transform_registered = true;
  h.transform_neutral_due = false;
  h.transform_invalid_count = 0;
  return 1;
}

void pad_clear_mod_transforms() {
  for (int p = 0; p < 2; ++p) {
    pad_set_mod_transform(p, nullptr);
    // Removal through pad_set_mod_transform keeps the count, so it is reset here.
    s_players[p].transform_invalid_count = 0;
  }
}

bool pad_mod_transform_pending(int player) {
  return player >= 0 && player <= 1 && (s_players[player].transform_registered || s_players[player].transform_neutral_due);
}

int pad_mod_transform_initial_type(int player) {
  if (player < 0 || player > 1 || !s_players[player].transform_registered) return -1;
  return int(s_players[player].transform.initial_type);
}

int pad_mod_transform_apply(int player, const ModPadInput* raw, const ModPadFrame* start, ModPadFrame* out) {
  if (player < 0 || player > 1 || !raw || !out) return 0;
  PlayerHooks& h = s_players[player];
  if (!h.transform_registered) {
    if (!h.transform_neutral_due) return 0;
    h.transform_neutral_due = false;
    *out = neutral_frame(raw->type);
    return 1;
  }
  ModPadFrame frame = start ? *start
                            : ModPadFrame{40, raw->buttons, raw->type, {raw->axes[0], raw->axes[1], raw->axes[2], raw->axes[3]}, {0, 0, 0}};
  // The callback edits frame in place; if it returns 0, this copy undoes any partial edits.
  const ModPadFrame before = frame;
  if (!h.transform.callback(raw, &frame)) {
    *out = before;
    return 1;
  }
  // The type limit comes before the shift, since shifting by 32 or more is undefined. A type
  // outside the registered allowed_types is as invalid as one above 3.
  bool valid = frame.struct_size == 40 && frame.buttons <= 0xFFFF && frame.type <= 3 &&
               (h.transform.allowed_types & (1u << frame.type));
  for (uint32_t a : frame.axes) valid = valid && a <= 255;
  for (uint32_t e : frame.extra) valid = valid && e <= 255;
  if (valid) {
    *out = frame;
    return 1;
  }
  if (h.transform_invalid_count++ % kWarnEvery == 0)
    fprintf(stderr,
            "veldrun: mod pad transform (player %u) returned an invalid frame (struct_size %u, type %u, buttons "
            "0x%x); delivering neutral (%u so far)\n",
            unsigned(player), frame.struct_size, frame.type, frame.buttons, h.transform_invalid_count);
  *out = neutral_frame(raw->type);
  return 1;
}
