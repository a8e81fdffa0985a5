// The wide-queue switch and how a batch reaches the native-wide view.
#include <gtest/gtest.h>

#include "gpu/gl/gl_wide_queue.h"

// Pins down two pure decisions: whether a setting string leaves the wide queue on, and where a
// batch goes given that switch, the windows, the primitive kind and the ablation mode. The parser
// looks at the first character, so a null pointer or "off" keeps the queue on.
TEST(GlWideQueue, SwitchIsOffOnlyWhenItBeginsWithZero) {
  EXPECT_EQ(gl_parse_wide_queue(nullptr), 1);
  EXPECT_EQ(gl_parse_wide_queue(""), 1);
  EXPECT_EQ(gl_parse_wide_queue("1"), 1);
  EXPECT_EQ(gl_parse_wide_queue("off"), 1) << "only a leading 0 turns it off";
  EXPECT_EQ(gl_parse_wide_queue("0"), 0);
  EXPECT_EQ(gl_parse_wide_queue("00"), 0);
  EXPECT_EQ(gl_parse_wide_queue("0 "), 0);
}

// In each row exactly one of record and draw_second is set. Without windows, queueing needs
// triangles, the switch on and no ablation; with windows and no ablation, even lines are queued.
TEST(GlWideQueue, RouteOfABatch) {
  struct Case {
    const char* name;
    int windows, triangles, queue_on, ablation, meets;
    GlWideRoute want;
  } cases[] = {
      {"no windows, switch off: nothing queued, drawn again", 0, 1, 0, 0, 1, {0, 0, 1}},
      {"no windows, switch off, lines", 0, 0, 0, 0, 0, {0, 0, 1}},
      {"no windows, triangles queued and recorded", 0, 1, 1, 0, 0, {1, 1, 0}},
      {"no windows, lines are drawn at once", 0, 0, 1, 0, 0, {0, 0, 1}},
      {"no windows, ablation draws at once", 0, 1, 1, 2, 0, {0, 0, 1}},
      {"windows: queued whatever the switch", 2, 0, 0, 0, 0, {1, 1, 0}},
      {"windows, ablation, area meets one: for the windows only", 1, 1, 1, 2, 1, {1, 0, 1}},
      {"windows, ablation, area meets none", 1, 1, 1, 2, 0, {0, 0, 1}},
  };
  for (const Case& c : cases) {
    // Under ablation a batch that meets a window is queued but not recorded, so it is also drawn
    // at once: {1, 0, 1}.
    const GlWideRoute r = gl_wide_route(c.windows, c.triangles, c.queue_on, c.ablation, c.meets);
    EXPECT_EQ(r.queue, c.want.queue) << c.name;
    EXPECT_EQ(r.record, c.want.record) << c.name;
    EXPECT_EQ(r.draw_second, c.want.draw_second) << c.name;
  }
}
