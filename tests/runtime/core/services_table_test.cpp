// The services table handed to separately compiled code: slot order, the
// scaled cycle charge and the rate-limited interrupt check.
#include "runtime/core/services_table.h"

#include <gtest/gtest.h>

#include "runtime/bus/bus.h"
#include "runtime/bus/io.h"
#include "runtime/bus/sched.h"
#include "runtime/core/translated_runtime.h"
#include "enhance/widescreen.h"
#include "enhance/widescreen_tags.h"

namespace {

TEST(ServicesTable, SlotsInTheirFixedOrder) {
  const OverlayServices* t = overlay_services_table_build();
  ASSERT_EQ(t, overlay_services_table_build()) << "one static table";
  EXPECT_EQ(t->slot[0], (void*)&overlay_svc_call_guest);
  EXPECT_EQ(t->slot[1], (void*)&overlay_svc_irq_check);
  EXPECT_EQ(t->slot[2], (void*)&overlay_svc_irq_check_pc);
  EXPECT_EQ(t->slot[3], (void*)&overlay_svc_charge_cycles);
  EXPECT_EQ(t->slot[5], (void*)&hle_syscall);
  EXPECT_EQ(t->slot[6], (void*)&dispatch_unknown);
  EXPECT_EQ(t->slot[7], nullptr);
  EXPECT_EQ(t->slot[8], (void*)&exc_handler_exit);
  EXPECT_EQ(t->slot[9], (void*)&overlay_dispatch_stop_request);
  EXPECT_EQ(t->slot[16], (void*)&overlay_native_bail);
  EXPECT_EQ(t->slot[17], (void*)&bus_load32_timed);
  EXPECT_EQ(t->slot[18], (void*)&bus_load16_timed);
  EXPECT_EQ(t->slot[19], (void*)&bus_load8_timed);
  EXPECT_EQ(t->slot[20], (void*)&bus_fetch32_timed);
  EXPECT_EQ(t->slot[33], (void*)&exc_rfe_note);
  EXPECT_EQ(t->slot[46], (void*)&last_store_pc);
  void* const* pgxp = (void* const*)t->slot[43];
  ASSERT_NE(pgxp, nullptr);
  EXPECT_EQ(pgxp[0], (void*)&pgxp_hook_load);
  EXPECT_EQ(pgxp[1], (void*)&pgxp_hook_store);
  EXPECT_EQ(pgxp[2], (void*)&pgxp_hook_alu);
  EXPECT_EQ(pgxp[3], (void*)&pgxp_hook_muldiv);
}

// The machine names no feature: start-up puts the widescreen entries in
// their slots, and a slot outside the table is refused.
TEST(ServicesTable, StartUpFillsTheWidescreenSlots) {
  const OverlayServices* t = overlay_services_table_build();
  EXPECT_EQ(t->slot[SVC_WS_UNSQUASH_X], (void*)&widescreen_unsquash_x);
  EXPECT_EQ(t->slot[SVC_WS_X_MARGIN], (void*)&widescreen_x_margin);
  EXPECT_EQ(t->slot[SVC_WS_SPRITE_TAG], (void*)&widescreen_sprite_tag_hook);
  EXPECT_EQ(overlay_services_set(SVC_SLOT_COUNT, (void*)&widescreen_x_margin), 0);
  EXPECT_EQ(overlay_services_set(-1, (void*)&widescreen_x_margin), 0);
}

TEST(ServicesTable, HalfScaleChargesOneCycleEverySecondCall) {
  sched_reset();
  sched_set_cycle_scale(0x8000);
  uint64_t t0 = sched_now();
  uint64_t seen[4];
  for (int i = 0; i < 4; i++) {
    overlay_svc_charge_cycles(1);
    seen[i] = sched_now() - t0;
  }
  sched_set_cycle_scale(SCHED_SCALE_ONE);
  EXPECT_EQ(seen[0], 0u);
  EXPECT_EQ(seen[1], 1u);
  EXPECT_EQ(seen[2], 1u);
  EXPECT_EQ(seen[3], 2u);
  t0 = sched_now();
  overlay_svc_charge_cycles(7);
  EXPECT_EQ(sched_now() - t0, 7u);
}

TEST(ServicesTable, RateLimitedInterruptCheckEvaluatesEveryFourth) {
  static CpuContext cpu;
  g_irq.i_stat = 0;
  uint64_t c0[6], c1[6];
  overlay_get_irq_counters(&c0[0], &c0[1], &c0[2], &c0[3], &c0[4], &c0[5]);
  EXPECT_EQ(overlay_set_irq_suppress(1, 4), 1);
  for (int i = 0; i < 8; i++) overlay_svc_irq_check(&cpu);
  overlay_get_irq_counters(&c1[0], &c1[1], &c1[2], &c1[3], &c1[4], &c1[5]);
  EXPECT_EQ(c1[1] - c0[1], 6u) << "suppressed";
  EXPECT_EQ(c1[2] - c0[2], 2u) << "evaluated, nothing pending";
  int flag;
  uint32_t limit;
  uint64_t total;
  overlay_get_irq_suppress(&flag, &limit, &total);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(limit, 4u);
  EXPECT_EQ(total, 6u);
  overlay_set_irq_suppress(0, 0);
  for (int i = 0; i < 3; i++) overlay_svc_irq_check(&cpu);
  overlay_get_irq_counters(&c0[0], &c0[1], &c0[2], &c0[3], &c0[4], &c0[5]);
  EXPECT_EQ(c0[2] - c1[2], 3u);
}

}  // namespace
