// Pad-frame assembly: the order in which the provider slots are asked, and
// what a mod controller source and a mod pad transform do to the frame.
#include "input/pad_gather.h"

#include <gtest/gtest.h>

#include <string>

#include "input/pad_mod_hooks.h"
#include "sio/pad_state.h"

namespace {

// A provider table whose slots log their calls and answer from the fields.
struct Fake {
  // The slot lambdas append their name and a space when called, so a whole call sequence compares
  // as one string. The expected strings therefore end in a space too.
  std::string log;
  int blocked = 0;
  int local_ok = 1;
  PadFrame local{0xFFFF, {0x80, 0x80, 0x80, 0x80}, PAD_DIGITAL, 1};
  int source = 0;  // 0 none, 1 live state, 2 exclusive (neutral)
  ModControllerState state{28, 0xFFFF, 0x80, 0x80, 0x80, 0x80, 1};
  int transform_ok = 0;
  // Holds what the transform slot hands back. It is copied out even when transform_ok is 0, so a
  // test can tell an ignored frame from an unwritten one.
  ModPadFrame out{40, 0xFFFF, PAD_DIGITAL, {0x80, 0x80, 0x80, 0x80}, {0, 0, 0}};
  ModPadInput seen{};
  uint16_t fed_buttons = 0;
};

// The slots are lambdas without captures, so they reach their Fake through the user pointer that
// table() stores.
Fake* F(void* u) { return static_cast<Fake*>(u); }

// The table keeps a bare pointer to f, so the Fake must outlive it. The slots read its fields when
// called, which lets a test change an answer between two gathers without building a new table.
InputProviderOps table(Fake* f, bool with_transform) {
  InputProviderOps o{};
  o.user = f;
  o.blocked = [](void* u, int, PadFrame*) {
    F(u)->log += "blocked ";
    return F(u)->blocked;
  };
  o.local = [](void* u, int, PadFrame* fr, int) {
    F(u)->log += "local ";
    *fr = F(u)->local;
    return F(u)->local_ok;
  };
  o.source_poll = [](void* u, int, void* st, int* exclusive) {
    F(u)->log += "source ";
    *static_cast<ModControllerState*>(st) = F(u)->state;
    *exclusive = F(u)->source == 2;
    // A live and an exclusive source both return 1. Just the exclusive flag written above tells
    // them apart.
    return F(u)->source ? 1 : 0;
  };
  o.source_exclusive = [](void* u, int, PadFrame* fr) {
    F(u)->log += "exclusive ";
    *fr = PadFrame{0xFFFF, {0x80, 0x80, 0x80, 0x80}, PAD_ANALOG, 1};
  };
  // Merges the left X axis and the type but leaves the buttons alone, so a test that sees combined
  // buttons knows the gather code combined them.
  o.source_merge = [](void* u, int, const void* st, int, PadFrame* fr) {
    F(u)->log += "merge ";
    const auto* s = static_cast<const ModControllerState*>(st);
    fr->axes[0] = (uint8_t)s->lx;
    fr->type = PAD_ANALOG;
    return 1;
  };
  o.idle = [](void* u) { F(u)->log += "idle "; };
  o.mouse_feed = [](void* u, int, int, uint16_t buttons, uint8_t*) {
    F(u)->log += "feed ";
    F(u)->fed_buttons = buttons;
  };
  o.triggers = [](void* u, int, uint32_t* flags, uint8_t* l, uint8_t* r) {
    F(u)->log += "triggers ";
    *flags = 7, *l = 200, *r = 100;
  };
  if (with_transform)
    o.transform = [](void* u, int, const ModPadInput* in, ModPadFrame* out) {
      F(u)->log += "transform ";
      F(u)->seen = *in;
      *out = F(u)->out;
      return F(u)->transform_ok;
    };
  // Gives buttons and sticks that differ from the defaults of local, so the values a transform
  // receives show which read they came from.
  o.raw_local = [](void* u, int, uint16_t* b, uint8_t s[4]) {
    F(u)->log += "raw ";
    *b = 0xFFF0;
    s[0] = 10, s[1] = 20, s[2] = 30, s[3] = 40;
    return 1;
  };
  return o;
}

}  // namespace

TEST(PadGather, OrderOfTheSlotsPerCase) {
  struct Case {
    const char* what;
    int player, blocked, local_ok, source;
    bool with_transform;
    bool result;
    const char* log;
  };
  // Player is a zero-based index. Index 0 ends with either a mouse feed or an idle call, while
  // index 1 gets neither. A held-back frame still asks the source and the devices, and an
  // exclusive source skips the transform even when one is present.
  const Case cases[] = {
      {"plain local read, player 1", 0, 0, 1, 0, false, true, "blocked source local feed "},
      {"plain local read, player 2", 1, 0, 1, 0, false, true, "blocked source local "},
      {"no device", 0, 0, 0, 0, false, false, "blocked source local idle "},
      {"held back: no mouse feed", 0, 1, 1, 0, false, true, "blocked source local idle "},
      {"exclusive source skips the devices", 0, 0, 1, 2, true, true, "blocked source exclusive idle "},
      {"live source merged over the devices", 0, 0, 1, 1, false, true, "blocked source local merge feed "},
      {"transform sees the raw sticks of a digital pad", 0, 0, 1, 0, true, true,
       "blocked source local raw triggers transform feed "},
      {"a live source's frame is not re-read raw", 1, 0, 1, 1, true, true,
       "blocked source local merge triggers transform "},
  };
  for (const Case& c : cases) {
    // A new Fake for each case, because the log only grows.
    Fake f;
    f.blocked = c.blocked, f.local_ok = c.local_ok, f.source = c.source;
    InputProviderOps ops = table(&f, c.with_transform);
    PadFrame frame;
    EXPECT_EQ(input_gather_pad_frame(&ops, c.player, &frame), c.result) << c.what;
    EXPECT_EQ(f.log, c.log) << c.what;
  }
}

TEST(PadGather, SourceButtonsAndTransformResult) {
  // A live source's buttons are AND-ed with the devices'.
  Fake f;
  f.source = 1;
  f.state.buttons = 0xFF0F;
  f.state.lx = 0x20;
  f.local.buttons = 0xFFFE;
  InputProviderOps ops = table(&f, false);
  PadFrame frame;
  ASSERT_TRUE(input_gather_pad_frame(&ops, 0, &frame));
  // A cleared bit is a pressed button, so AND keeps the presses of both sides: 0xFFFE & 0xFF0F =
  // 0xFF0E.
  EXPECT_EQ(frame.buttons, 0xFF0E);
  EXPECT_EQ(frame.axes[0], 0x20);
  // The mouse feed gets the merged word, not the 0xFFFE of the devices, so it has to run after the
  // merge.
  EXPECT_EQ(f.fed_buttons, 0xFF0E);

  // The transform sees the raw read and the triggers; its analog frame is taken.
  Fake t;
  t.transform_ok = 1;
  t.out = ModPadFrame{40, 0xBFFF, PAD_ANALOG, {1, 2, 3, 4}, {0, 0, 0}};
  ops = table(&t, true);
  ASSERT_TRUE(input_gather_pad_frame(&ops, 1, &frame));
  EXPECT_EQ(t.seen.struct_size, 44u);
  // 0xFFF0 comes from the raw slot; the local frame holds 0xFFFF.
  EXPECT_EQ(t.seen.buttons, 0xFFF0u);
  EXPECT_EQ(t.seen.axes[3], 40u);
  // The trigger answer travels in the reserved words: the flags go in word 0 and the left value,
  // 200, in word 1.
  EXPECT_EQ(t.seen.reserved[0], 7u);
  EXPECT_EQ(t.seen.reserved[1], 200u);
  EXPECT_EQ(frame.buttons, 0xBFFF);
  EXPECT_EQ(frame.type, PAD_ANALOG);
  EXPECT_EQ(frame.axes[2], 3);

  // A digital result centres the sticks; a declined transform leaves the frame.
  t.out.type = PAD_DIGITAL;
  ASSERT_TRUE(input_gather_pad_frame(&ops, 1, &frame));
  // The transform still returns 1, 2, 3, 4 as axes, so 0x80 shows that the gather code replaced
  // them.
  EXPECT_EQ(frame.axes[0], 0x80);
  t.transform_ok = 0;
  t.local.buttons = 0x1234;
  ASSERT_TRUE(input_gather_pad_frame(&ops, 1, &frame));
  EXPECT_EQ(frame.buttons, 0x1234);

  // Held back: the transform gets no triggers and its frame is neutral.
  Fake b;
  b.blocked = 1;
  b.transform_ok = 1;
  // All buttons pressed and sticks off centre, so that any part of this frame leaking through a
  // held-back gather would show.
  b.out = ModPadFrame{40, 0x0000, PAD_ANALOG, {1, 2, 3, 4}, {0, 0, 0}};
  ops = table(&b, true);
  ASSERT_TRUE(input_gather_pad_frame(&ops, 1, &frame));
  EXPECT_EQ(b.seen.reserved[1], 0u);
  EXPECT_EQ(frame.buttons, 0xFFFF);
  EXPECT_EQ(frame.axes[1], 0x80);
}

// Uses index 0, which would get a mouse feed for a digital or analog frame. The type returned by
// the transform decides, so the idle slot is called instead.
TEST(PadGather, NegconFrameIsNotFedToTheMouse) {
  Fake f;
  f.transform_ok = 1;
  f.out = ModPadFrame{40, 0xFFFF, PAD_NEGCON, {1, 2, 3, 4}, {0, 0, 0}};
  InputProviderOps ops = table(&f, true);
  PadFrame frame;
  ASSERT_TRUE(input_gather_pad_frame(&ops, 0, &frame));
  EXPECT_EQ(frame.type, PAD_NEGCON);
  EXPECT_EQ(f.log.find("feed"), std::string::npos);
  EXPECT_NE(f.log.find("idle"), std::string::npos);
}

// A null pointer counts as blocked, and any one of the ten flags is enough to block on its own.
TEST(PadGather, Blockers) {
  InputBlockers none{};
  EXPECT_TRUE(input_unblocked(&none));
  EXPECT_FALSE(input_unblocked(nullptr));
  for (int i = 0; i < 10; i++) {
    InputBlockers b{};
    b.flags[i] = 1;
    EXPECT_FALSE(input_unblocked(&b)) << i;
  }
}
