// The services table handed to separately compiled code: slot order, the
// timed loads and plain RAM stores, the scaled cycle charge and the
// rate-limited interrupt check.
#include "runtime/core/services_table.h"

#include <gtest/gtest.h>

#include <cstring>

#include "runtime/bus/bus.h"
#include "runtime/bus/io.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/page_tracking.h"
#include "runtime/bus/sched.h"
#include "runtime/core/icache.h"
#include "runtime/core/precise_slice.h"
#include "runtime/core/translated_runtime.h"
#include "enhance/enhance.h"
#include "enhance/widescreen.h"
#include "enhance/widescreen_tags.h"
#include "gte/pgxp.h"
#include "gte/precision_hooks.h"
#include "runtime/bus/machine_edge.h"
#include "mods/mods.h"

namespace {

// Separately compiled code reaches these functions by slot index, so moving one would make it call
// the wrong function. Most indexes are written as plain numbers here, so renumbering the SVC_
// constants cannot hide such a move.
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
  EXPECT_EQ(t->slot[20], (void*)&bus_fetch32_timed);
  EXPECT_EQ(t->slot[33], (void*)&exc_rfe_note);
  EXPECT_EQ(t->slot[46], (void*)&last_store_pc);
  // Slot 43 holds the address of a second table, whose own order of load, store, alu and muldiv is
  // just as fixed.
  void* const* pgxp = (void* const*)t->slot[43];
  ASSERT_NE(pgxp, nullptr);
  EXPECT_EQ(pgxp[0], (void*)&pgxp_hook_load);
  EXPECT_EQ(pgxp[1], (void*)&pgxp_hook_store);
  EXPECT_EQ(pgxp[2], (void*)&pgxp_hook_alu);
  EXPECT_EQ(pgxp[3], (void*)&pgxp_hook_muldiv);
  // The words module code tests in place before it calls a hook.
  EXPECT_EQ(t->slot[53], (const void*)&plugin_code_hook_count);
  EXPECT_EQ(*(const int*)t->slot[54], pgxp_tracking_active());
  // The instruction cache's tags and the precise-slice switch, live.
  EXPECT_EQ(t->slot[55], (const void*)icache_tags());
  // The switch is global, so its old value is kept and put back. Reading through the slot after
  // each change shows that it points at the live value, not at a copy made when the table was
  // built.
  const int was = cpu_precise_slices_enabled();
  for (int on : {1, 0}) {
    cpu_precise_slice_set_enabled(on);
    EXPECT_EQ(*(const int*)t->slot[56], on);
  }
  cpu_precise_slice_set_enabled(was);
}

// Module code loads through slots 17 to 19 exactly as through the bus's timed
// loads (value, load-delay state, cycles), and stores into plain RAM through
// slots 57 to 59; any other store is left undone for the write slot.
TEST(ServicesTable, TimedLoadsAndPlainStoresAnswerAsTheBus) {
  const OverlayServices* t = overlay_services_table_build();
  bus_ram_size_apply();
  bus_page_tracking_reset();
  const uint32_t word = 0xA1B2C3D4u, at = 0x00123450u;
  // The halfword at offset 2 and the byte at offset 3 come from the high end of this word: 0xA1B2
  // and 0xA1. A load from the wrong offset would therefore give a different value.
  memcpy(g_mem.ram + at, &word, 4);
  using Load = uint32_t (*)(CpuContext*, uint32_t, uint32_t, uint32_t);
  const struct {
    int slot;
    Load bus;
    uint32_t addr;
  } loads[] = {{SVC_LOAD32, bus_load32_timed, 0x80000000u | at},
               {SVC_LOAD16, bus_load16_timed, 0x80000002u | at},
               {SVC_LOAD8, bus_load8_timed, 0x80000003u | at},
               {SVC_LOAD32, bus_load32_timed, 0xA0000000u | at}};
  // The clock as both loads find it: nothing batched, the deadline far or
  // one cycle away (the stall cycle then reaches the batch's limit).
  auto prime = [](uint32_t to_deadline) {
    // Batched cycles must reach the counter before the deadline is set from it, or the distance to
    // the deadline would be wrong.
    sched_flush_pending();
    g_sched.deadline = g_sched.counter + to_deadline;
  };
  // Runs each load in 12 starting states. Pending register 32 means none, 9 differs from the
  // register number passed to the load and 5 equals it. These are combined with a stall of 2 or 0
  // and with a far or a near deadline.
  for (const auto& l : loads)
    for (uint8_t pending : {(uint8_t)32, (uint8_t)9, (uint8_t)5})
      for (uint8_t stall : {(uint8_t)2, (uint8_t)0})
        for (uint32_t to_deadline : {1000u, 1u}) {
          // Two contexts start out equal. One goes through the table's slot and the other through
          // the bus, and then their results and timing fields are compared.
          CpuContext a{}, b{};
          a.pending_load_reg = b.pending_load_reg = pending;
          a.pending_load_latency = b.pending_load_latency = 3;
          a.load_delay[4] = b.load_delay[4] = stall;
          a.stall_reg = b.stall_reg = 4;
          prime(to_deadline);
          const uint64_t c0 = g_sched.counter;
          const uint32_t va = ((Load)t->slot[l.slot])(&a, l.addr, 5, 0x40u);
          const uint64_t ca = g_sched.counter - c0, da = g_sched.deadline - c0;
          const uint32_t pa = g_sched.pending;
          // The first load moved the shared clock, so the same starting distance is set up again.
          // Counter and deadline are compared as differences from each load's own start, since the
          // absolute values differ.
          prime(to_deadline);
          const uint64_t c1 = g_sched.counter;
          const uint32_t vb = l.bus(&b, l.addr, 5, 0x40u);
          const uint64_t cb = g_sched.counter - c1, db = g_sched.deadline - c1;
          // Cycles may still be waiting in the batch, so the counter alone would not show the full
          // cost.
          const uint32_t pb = g_sched.pending;
          const char* what = stall ? "stalled" : "not stalled";
          EXPECT_EQ(va, vb) << "slot " << l.slot << " " << what;
          EXPECT_EQ(ca, cb) << "slot " << l.slot << " " << what << " cycles on the clock";
          EXPECT_EQ(pa, pb) << "slot " << l.slot << " " << what << " cycles batched";
          // The catch-up ran at the same counts (it sets the next deadline).
          EXPECT_EQ(da, db) << "slot " << l.slot << " " << what << " deadline";
          EXPECT_EQ(memcmp(a.load_delay, b.load_delay, sizeof a.load_delay), 0) << "slot " << l.slot;
          EXPECT_EQ(a.pending_load_reg, b.pending_load_reg);
          EXPECT_EQ(a.pending_load_latency, b.pending_load_latency);
          EXPECT_EQ(a.last_load_reg, b.last_load_reg);
          EXPECT_EQ(a.stall_reg, b.stall_reg);
        }

  using Store = int (*)(CpuContext*, uint32_t, uint32_t);
  CpuContext cpu{};
  // The fast stores act only while the context's write slot is the bus's own function, so these
  // must be set before the loop. The replacement after the loop shows the refusal.
  cpu.write32 = bus_write32;
  cpu.write16 = bus_write16;
  cpu.write8 = bus_write8;
  // The first three rows build on each other. The full word gives 0x11223344, the halfword at
  // offset 2 makes it 0x55663344, and the byte at offset 1 makes it 0x55667744. Surplus high bits
  // of the value are dropped. The remaining rows must return 0 and leave that word alone, so the
  // order of the rows matters.
  const struct {
    int slot;
    uint32_t addr, value;
    int stored;
    uint32_t want;  // the word at `at` afterwards
  } stores[] = {
      {SVC_STORE_FAST32, 0x80000000u | at, 0x11223344u, 1, 0x11223344u},
      {SVC_STORE_FAST16, 0x80000002u | at, 0xFFFF5566u, 1, 0x55663344u},
      {SVC_STORE_FAST8, 0x00000001u | at, 0x777u, 1, 0x55667744u},
      {SVC_STORE_FAST32, 0x80000100u, 0x12345678u, 0, 0x55667744u},  // the kernel's area: its notes and guards
      {SVC_STORE_FAST32, 0x1F801070u, 0x0u, 0, 0x55667744u},          // a device register
      {SVC_STORE_FAST32, 0xFFFE0130u, 0x0u, 0, 0x55667744u},          // the cache control word
      {SVC_STORE_FAST32, 0x80124010u, 0x1u, 0, 0x55667744u},          // a native function's source
  };
  // The watched range runs from 0x124000 to 0x1240FF and takes in the last row's address,
  // 0x124010, but not the word at 0x123450. It must be set before the loop for that row to be
  // refused.
  bus_native_pages_watch(0x00124000u, 0x100u);
  for (const auto& s : stores) {
    const uint64_t before = g_bus.store_count;
    // This word is read before each store because one row aims at it. A store that reports 0 must
    // not have written it all the same.
    const uint32_t kernel_word = *(const uint32_t*)(g_mem.ram + 0x100);
    EXPECT_EQ(((Store)t->slot[s.slot])(&cpu, s.addr, s.value), s.stored) << std::hex << s.addr;
    // The bus's count of stores rises by one for a store done here and stays the same for one left
    // undone.
    EXPECT_EQ(g_bus.store_count - before, (uint64_t)s.stored) << std::hex << s.addr;
    uint32_t w;
    memcpy(&w, g_mem.ram + at, 4);
    EXPECT_EQ(w, s.want) << std::hex << s.addr;
    EXPECT_EQ(*(const uint32_t*)(g_mem.ram + 0x100), kernel_word) << "left to the write slot";
  }
  // Another write slot in the context (a tool's): nothing is stored here.
  cpu.write32 = [](uint32_t, uint32_t) {};
  EXPECT_EQ(((Store)t->slot[SVC_STORE_FAST32])(&cpu, 0x80000000u | at, 1u), 0);
}

// The machine names no feature: start-up puts the widescreen entries in
// their slots, and a slot outside the table is refused.
TEST(ServicesTable, StartUpFillsTheWidescreenSlots) {
  const OverlayServices* t = overlay_services_table_build();
  EXPECT_EQ(t->slot[SVC_WS_UNSQUASH_X], (void*)&widescreen_unsquash_x);
  EXPECT_EQ(t->slot[SVC_WS_X_MARGIN], (void*)&widescreen_x_margin);
  EXPECT_EQ(t->slot[SVC_WS_SPRITE_TAG], (void*)&widescreen_sprite_tag_hook);
  // The two refused indexes are the nearest ones outside the table: one past the last slot and one
  // before the first.
  EXPECT_EQ(overlay_services_set(SVC_SLOT_COUNT, (void*)&widescreen_x_margin), 0);
  EXPECT_EQ(overlay_services_set(-1, (void*)&widescreen_x_margin), 0);
}

// At half scale each call adds half a cycle and the fraction is carried over. The running sums
// 0.5, 1.0, 1.5 and 2.0 show on the clock as 0, 1, 1 and 2. Without the carry, single cycles would
// be lost for good.
TEST(ServicesTable, HalfScaleChargesOneCycleEverySecondCall) {
  // The first result depends on starting with no carried fraction: a leftover half would make the
  // first call charge a cycle.
  sched_reset();
  sched_set_cycle_scale(0x8000);
  uint64_t t0 = sched_now();
  uint64_t seen[4];
  for (int i = 0; i < 4; i++) {
    overlay_svc_charge_cycles(1);
    seen[i] = sched_now() - t0;
  }
  // The scale is global. Back at full scale, a charge of 7 must move the clock by exactly 7.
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
  // With no interrupt pending, an evaluated check ends in the counter for nothing pending and does
  // not enter a handler.
  g_irq.i_stat = 0;
  uint64_t c0[6], c1[6];
  // The counters may already hold earlier checks, so the test compares readings taken before and
  // after.
  overlay_get_irq_counters(&c0[0], &c0[1], &c0[2], &c0[3], &c0[4], &c0[5]);
  // With a limit of 4, one check in four is evaluated. Eight calls therefore give 2 evaluated and
  // 6 suppressed.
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
  // With the limit switched off each of the three calls is evaluated. The first array is reused
  // for this later reading, which is why the subtraction below runs the other way round.
  overlay_set_irq_suppress(0, 0);
  for (int i = 0; i < 3; i++) overlay_svc_irq_check(&cpu);
  overlay_get_irq_counters(&c0[0], &c0[1], &c0[2], &c0[3], &c0[4], &c0[5]);
  EXPECT_EQ(c0[2] - c1[2], 3u);
}

}  // namespace

namespace {

// Every slot but 7 is filled by start-up, and each feature slot answers as
// the function it stands for, widening inactive and active.
TEST(ServicesTable, NoSlotButSevenIsNullAndEachAnswersAsItsFunction) {
  const OverlayServices* t = overlay_services_table_build();
  for (int i = 0; i < SVC_SLOT_COUNT; i++)
    if (i != SVC_NONE_7) EXPECT_NE(t->slot[i], nullptr) << "slot " << i;
  // The slot index is valid here, so the refusal shows that entries are fixed once the table is in
  // use.
  EXPECT_EQ(overlay_services_set(SVC_WS_SCALE_X, nullptr), 0) << "the table no longer changes";

  using I32 = int32_t (*)(int32_t);
  using U32 = uint32_t (*)(uint32_t);
  // The table stores plain void pointers, so the tests cast each slot back to the function's own
  // signature. The signature must match exactly, as the compiler cannot check the call through the
  // slot.
  const struct {
    int slot;
    I32 direct;
  } signed_x[] = {{SVC_WS_ADJUST_SIGNED_X, widescreen_adjust_signed_x}, {SVC_WS_SCALE_X, widescreen_scale_x},
                  {SVC_WS_APPLY_DEPTH, widescreen_apply_depth},         {SVC_WS_CLAMP_X, widescreen_clamp_x},
                  {SVC_WS_APPLY_SIGNED_X_BOUND, widescreen_apply_signed_x_bound},
                  {SVC_WS_SCALE_RATIO, widescreen_scale_ratio}};
  const struct {
    int slot;
    U32 direct;
  } words[] = {{SVC_WS_APPLY_PLANE_NX, widescreen_apply_plane_nx},
               {SVC_WS_APPLY_XCLIP_LOAD, widescreen_apply_xclip_load},
               {SVC_WS_FLAG_IF_WIDE, widescreen_flag_if_wide}};
  // The values lie on both sides of zero and of the 320 edge, some of them far outside the screen,
  // so the clamping and widening paths are both reached.
  const int32_t xs[] = {-400, -1, 0, 1, 150, 319, 700};
  const uint32_t site = 0x80011000u;
  const uint32_t sites[] = {site};
  // Registers a single address as a site. The neighbour 4 bytes on is not registered, so its
  // status must pass through unchanged.
  widescreen_set_bias_sites(nullptr, 0, sites, 1, nullptr, 0);
  // The wide pass comes last on purpose: the exact values checked after the loop need widening to
  // be still active.
  for (int wide : {0, 1}) {
    widescreen_set_full_2d(wide);
    widescreen_set_aspect(16, 9, 0, 0, wide ? 1 : 0);
    // Makes sure the two passes really differ. If the aspect change had no effect, comparing slot
    // and function would prove little.
    ASSERT_EQ(widescreen_x_margin() > 0, wide == 1);
    for (const auto& e : signed_x)
      for (int32_t x : xs) EXPECT_EQ(((I32)t->slot[e.slot])(x), e.direct(x)) << "slot " << e.slot << " x " << x;
    for (const auto& e : words)
      for (int32_t x : xs)
        EXPECT_EQ(((U32)t->slot[e.slot])((uint32_t)x), e.direct((uint32_t)x)) << "slot " << e.slot << " x " << x;
    EXPECT_EQ(((int32_t (*)(int16_t))t->slot[SVC_WS_UNSQUASH_X])(-90), widescreen_unsquash_x(-90));
    EXPECT_EQ(((int (*)())t->slot[SVC_WS_X_MARGIN])(), widescreen_x_margin());
    for (int32_t x : xs) {
      // The status passed in is the result of the plain comparison x < 320, which the site
      // function may then change for the wider view.
      const uint32_t rs = (uint32_t)x, status = (uint32_t)(x < 320);
      auto site_status = (uint32_t (*)(uint32_t, uint32_t, int32_t, uint32_t))t->slot[SVC_WS_APPLY_SITE_STATUS];
      EXPECT_EQ(site_status(site, rs, 320, status), widescreen_apply_site_status(site, rs, 320, status));
      EXPECT_EQ(site_status(site + 4, rs, 320, status), status) << "not a site";
      auto gate_and = (uint32_t (*)(uint32_t, uint32_t))t->slot[SVC_WS_GATE_AND];
      EXPECT_EQ(gate_and(rs, 0xFFu), widescreen_gate_and(rs, 0xFFu));
      auto site_value = (uint32_t (*)(uint32_t, uint32_t))t->slot[SVC_WS_APPLY_SITE_VALUE];
      EXPECT_EQ(site_value(site, rs), widescreen_apply_site_value(site, rs));
      auto sign = (int (*)(int32_t, uint32_t))t->slot[SVC_PGXP_SIGN_NOTE];
      EXPECT_EQ(sign(x, site), x > 0 ? 1 : (x < 0 ? -1 : 0)) << "no NCLIP record: the argument's sign";
    }
  }
  // Still at 16:9 squash (margin 53): the patched arithmetic takes effect.
  EXPECT_EQ(widescreen_apply_site_status(site, 330, 320, 0), 1u) << "inside the widened right edge";
  // The margin is added away from the centre: -100 - 53 = -153.
  EXPECT_EQ(widescreen_adjust_signed_x(-100), -153);
  // Scaling by 3/4 turns 400 into 300, and the ratio function goes the other way, 300 * 4 / 3 =
  // 400. Both follow from showing 16:9 in place of 4:3.
  EXPECT_EQ(widescreen_scale_x(400), 300);
  EXPECT_EQ(widescreen_scale_ratio(300), 400);
  // The left limit is the margin itself, so -700 stops at -53 and -53 stays where it is.
  EXPECT_EQ(widescreen_clamp_x(-700), -53);
  EXPECT_EQ(widescreen_clamp_x(-53), -53);
  EXPECT_EQ(widescreen_flag_if_wide(0), 1u);
  EXPECT_EQ(widescreen_gate_and(0x1234u, 0xFFu), 0x34u);
  // Widening off, the arithmetic hands its argument back.
  widescreen_set_full_2d(0);
  widescreen_set_aspect(4, 3, 0, 0, 0);
  EXPECT_EQ(widescreen_adjust_signed_x(-100), -100);
  EXPECT_EQ(widescreen_flag_if_wide(0), 0u);
  EXPECT_EQ(widescreen_apply_site_status(site, 330, 320, 0), 0u);
  // Empties the list of sites so that later tests do not find this address registered.
  widescreen_set_bias_sites(nullptr, 0, nullptr, 0, nullptr, 0);

  static CpuContext cpu;
  cpu.gpr[31] = 0x80012340u;
  // Calls the hook dispatcher once through the slot and once directly with the same context and
  // address, and expects the same answer.
  EXPECT_EQ(((int (*)(CpuContext*, uint32_t))t->slot[SVC_PLUGIN_ENTRY_HOOKS])(&cpu, 0x80011000u),
            plugin_dispatch_entry_hooks(&cpu, 0x80011000u));
  ((void (*)(CpuContext*, uint32_t, uint32_t))t->slot[SVC_PLUGIN_CODE_HOOKS])(&cpu, 0x80011000u, 0);
  EXPECT_EQ(t->slot[SVC_PLUGIN_CODE_HOOKS], (void*)&plugin_dispatch_code_hooks);
  EXPECT_EQ(t->slot[SVC_WS_SPRITE_TAG], (void*)&widescreen_sprite_tag_hook);
}

}  // namespace
