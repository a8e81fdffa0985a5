/*
 * Assembles one player's frame from whichever provider slots are filled; only the local slot is
 * required. The held-back result is fetched first because later steps depend on it: it is passed
 * to the local read and the source merge, and it discards the transform's output. A player-1 call
 * (index 0) that passes the argument check finishes with either the mouse feed or the idle slot,
 * when those are set.
 */
#include "input/pad_gather.h"

#include "input/pad_mod_hooks.h"
#include "sio/pad_state.h"

bool input_unblocked(const InputBlockers* blockers) {
  if (!blockers) return false;
  for (uint32_t f : blockers->flags)
    if (f) return false;
  return true;
}

static uint8_t clamp_byte(uint32_t v) { return v > 255 ? 255 : (uint8_t)v; }

static bool player_one_end(const InputProviderOps* ops, int player, bool result) {
  if (player == 0 && ops->idle) ops->idle(ops->user);
  return result;
}

bool input_gather_pad_frame(const InputProviderOps* ops, int player, PadFrame* frame) {
  if (!ops || !ops->local || !frame) return false;
  const int neutral = ops->blocked ? ops->blocked(ops->user, player, frame) : 0;
  bool got;
  ModControllerState source{};
  int exclusive = 0;
  const int overridden = ops->source_poll ? ops->source_poll(ops->user, player, &source, &exclusive) : 0;
  if (overridden && exclusive) {
    // A removed or misbehaving source: the neutral frame stands for it.
    if (ops->source_exclusive) ops->source_exclusive(ops->user, player, frame);
    return player_one_end(ops, player, true);
  }
  if (overridden) {
    PadFrame local;
    const int read = ops->local(ops->user, player, &local, neutral);
    *frame = read ? local : PadFrame{0xFFFF, {0x80, 0x80, 0x80, 0x80}, PAD_DIGITAL, 1};
    // Buttons are active low, so AND keeps a press from either side: 0xFFFE & 0xFFF7 gives 0xFFF6,
    // both pressed.
    frame->buttons = (uint16_t)(source.buttons & frame->buttons);
    if (ops->source_merge) ops->source_merge(ops->user, player, &source, neutral, frame);
    got = true;
  } else {
    if (!ops->local(ops->user, player, frame, neutral)) return player_one_end(ops, player, false);
    // got only decides whether the transform may be shown the raw sticks below; a held-back frame
    // must not reveal them.
    got = neutral != 0;
  }

  if (ops->transform) {
    ModPadInput in{44, (uint32_t)player, frame->buttons, frame->type,
                   {frame->axes[0], frame->axes[1], frame->axes[2], frame->axes[3]}, {0, 0, 0}};
    if (!got && frame->type == PAD_DIGITAL && ops->raw_local) {
      // A digital pad still shows the transform where the sticks are.
      uint16_t buttons;
      uint8_t sticks[4];
      if (ops->raw_local(ops->user, player, &buttons, sticks)) {
        in.buttons = buttons;
        for (int i = 0; i < 4; i++) in.axes[i] = sticks[i];
      }
    }
    if (ops->triggers) {
      uint8_t left = 0, right = 0;
      ops->triggers(ops->user, player, &in.reserved[0], &left, &right);
      in.reserved[1] = left, in.reserved[2] = right;
    }
    if (neutral) in.reserved[0] = in.reserved[1] = in.reserved[2] = 0;
    ModPadFrame out{40, frame->buttons, frame->type,
                    {frame->axes[0], frame->axes[1], frame->axes[2], frame->axes[3]}, {0, 0, 0}};
    if (ops->transform(ops->user, player, &in, &out)) {
      // The transform is still called while input is held back, but its result is dropped: the
      // frame keeps its type and goes neutral.
      if (neutral) {
        frame->buttons = 0xFFFF;
        for (uint8_t& a : frame->axes) a = 0x80;
      } else {
        frame->buttons = (uint16_t)out.buttons;
        frame->type = (uint8_t)out.type;
        // An axis of 300 becomes 255, where a plain cast would wrap it to 44; a digital result
        // gets centred sticks whatever the transform wrote.
        for (int i = 0; i < 4; i++) frame->axes[i] = out.type == PAD_DIGITAL ? 0x80 : clamp_byte(out.axes[i]);
      }
    }
  }

  if (player != 0) return true;
  // This comes last because the feed receives frame->axes itself and may still set the right stick
  // after the transform.
  if (!neutral && frame->type != PAD_NEGCON && ops->mouse_feed) {
    ops->mouse_feed(ops->user, frame->present, frame->type, frame->buttons, frame->axes);
    return true;
  }
  return player_one_end(ops, player, true);
}
