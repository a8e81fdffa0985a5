// The inline RAM paths of translated code against the out-of-line bus paths:
// from the same machine state both must leave the same memory, clock,
// load-delay state and page-tracking bits, for the plain cases they take
// themselves and for every case they hand on.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "runtime/bus/bus.h"
#include "runtime/bus/bus_inline.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/page_tracking.h"
#include "runtime/bus/sched.h"
#include "runtime/core/icache.h"
#include "runtime/core/translated_runtime.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/xlat_abi.h"
#include "runtime/core/xlat_fast.h"
#include "sio/sio_diag.h"
#include "tests/support/test_machine.h"

namespace {

// What a path may change.
struct Observed {
  uint32_t result = 0;
  uint8_t ram[64] = {};
  uint8_t kernel[16] = {};
  uint64_t counter = 0;
  uint32_t pending = 0, batch_limit = 0;
  uint8_t load_delay[33] = {};
  uint8_t stall_reg = 0, last_load_reg = 0, pending_load_reg = 0;
  uint32_t pending_load_latency = 0;
  uint64_t store_count = 0;
  uint32_t written_word = 0, dirty_word = 0, exec_word = 0;
  uint32_t tags[4] = {};
  uint32_t page_gen_delta = 0;   // the text guard's write count of the page
  uint64_t guard_gen_delta = 0;  // whether remembered verdicts were dropped
  uint64_t watch_writes = 0;     // stores the serial read watch recorded
  uint64_t watched_seq = 0;      // stores to the title's watched word ringed (since prepare)
  uint32_t watched_span[2] = {}; // the watched word and the one before it
  uint64_t area_hash = 0;        // the two pages from kBase and the spans round the watched word
  uint32_t written_next = 0;     // the text guard's write count of the page after kBase's

  bool operator==(const Observed& o) const { return memcmp(this, &o, sizeof *this) == 0; }
};

constexpr uint32_t kBase = 0x80040000u;  // the page the cases store into
constexpr uint32_t kWatched = 0x79D44u;  // the title's watched word (RAM offset)
uint8_t s_image[0x2000];

struct State {
  uint32_t stall_countdown = 0;  // load_delay[stall_reg]
  uint32_t pending_reg = 32;
  int batch_hold = 1;
  uint32_t pending = 0;
  uint64_t deadline_ahead = 1000;
  uint32_t scale = 0;
  bool text_guard = false;
  bool text_checked = false;  // a verdict taken on the stored words
  bool text_marked = false;   // the page already marked written by a data store
  bool exec_page = false;
  uint32_t sr = 0;
  bool read_watch = false;  // the serial read watch armed for byte 0xEF
  int slices = 0;           // the precise-slice switch as bodies see it
  int pgxp = 0;             // the precision-tracking switch as bodies see it
};

class InlinePaths : public ::testing::Test {
 protected:
  CpuContext cpu;
  uint32_t page_gen0 = 0, page_gen_next0 = 0;
  uint64_t guard_gen0 = 0;
  uint64_t watched_seq0 = 0;
  const int slices0 = xl_slices_live, pgxp0 = xl_pgxp_live;

  void TearDown() override {
    xl_slices_live = slices0;
    xl_pgxp_live = pgxp0;
  }

  void prepare(const State& s) {
    test_machine_reset(&cpu);
    g_bus.store_count = 0;
    for (uint32_t i = 0; i < 64; i++) g_mem.ram[(kBase & 0x1FFFFFu) + i] = (uint8_t)(i * 7);
    cpu.stall_reg = 3;
    cpu.load_delay[3] = (uint8_t)s.stall_countdown;
    cpu.load_delay[9] = 4;
    cpu.pending_load_reg = (uint8_t)s.pending_reg;
    cpu.pending_load_latency = 5;
    cpu.last_load_reg = 32;
    cpu.cop0[COP0_SR] = s.sr;
    g_sched.batch_hold = s.batch_hold;
    g_sched.pending = s.pending;
    g_sched.last_synced = g_sched.counter = 5000;
    g_sched.deadline = s.deadline_ahead ? g_sched.counter + s.deadline_ahead : 0;
    g_sched.scale = s.scale;
    if (s.text_guard) {
      memcpy(s_image, g_mem.ram + (kBase & 0x1FFFFFu), sizeof s_image);
      bus_text_guard_arm(kBase & 0x1FFFFFu, s_image, sizeof s_image);
      static const uint32_t checked[] = {kBase, 16};
      if (s.text_checked) EXPECT_EQ(bus_text_ranges_intact(checked, 1), 1);
      if (s.text_marked) cpu.write32(kBase + 0x800u, 0xFEEDFACEu);
    }
    if (s.exec_page) exec_page_bitmap[(kBase & 0x1FFFFFu) >> 17] |= 1u << (((kBase & 0x1FFFFFu) >> 12) & 31);
    memcard_data_writes_clear();
    if (s.read_watch) sio_read_watch_arm(0xEF, 0, 0, 0);
    page_gen0 = bus_text_page_gen[(kBase & 0x1FFFFFu) >> 12];
    page_gen_next0 = bus_text_page_gen[((kBase & 0x1FFFFFu) >> 12) + 1];
    guard_gen0 = bus_text_guard_gen;
    watched_seq0 = g_bus.watched_store_seq;
    memset(g_mem.ram + kWatched - 4, 0x11, 8);
    bus_load_delay_enabled();
    xl_slices_live = s.slices;
    xl_pgxp_live = s.pgxp;
  }

  Observed observe(uint32_t result) {
    Observed o;
    memset(static_cast<void*>(&o), 0, sizeof o);  // padding too: compared bytewise
    o.result = result;
    memcpy(o.ram, g_mem.ram + (kBase & 0x1FFFFFu), sizeof o.ram);
    memcpy(o.kernel, g_mem.ram + 0x1000, sizeof o.kernel);
    o.counter = g_sched.counter;
    o.pending = g_sched.pending;
    o.batch_limit = g_sched.batch_limit;
    memcpy(o.load_delay, cpu.load_delay, sizeof o.load_delay);
    o.stall_reg = cpu.stall_reg;
    o.last_load_reg = cpu.last_load_reg;
    o.pending_load_reg = cpu.pending_load_reg;
    o.pending_load_latency = cpu.pending_load_latency;
    o.store_count = g_bus.store_count;
    uint32_t page = (kBase & 0x1FFFFFu) >> 12;
    o.written_word = bus_text_written_word(page >> 5);
    o.dirty_word = bus_dirty_first_word();
    o.exec_word = exec_page_bitmap[page >> 5];
    memcpy(o.tags, icache_tag_table + ((kBase & 0xFF0u) >> 2), sizeof o.tags);
    o.page_gen_delta = bus_text_page_gen[page] - page_gen0;
    o.guard_gen_delta = bus_text_guard_gen != guard_gen0;
    memcard_data_writes(&o.watch_writes, nullptr, nullptr);
    o.watched_seq = g_bus.watched_store_seq - watched_seq0;
    memcpy(o.watched_span, g_mem.ram + kWatched - 4, sizeof o.watched_span);
    uint64_t hash = 14695981039346656037ull;
    auto mix = [&](uint32_t from, uint32_t n) {
      for (uint32_t i = 0; i < n; i++) hash = (hash ^ g_mem.ram[from + i]) * 1099511628211ull;
    };
    mix(kBase & 0x1FFFFFu, 0x2000u);
    mix((kWatched & ~127u) - 0x100u, 0x280u);
    o.area_hash = hash;
    o.written_next = bus_text_page_gen[page + 1] - page_gen_next0;
    return o;
  }

  // Runs both forms from the same state and compares what they left.
  void same(const std::string& name, const State& s, const std::function<uint32_t(CpuContext*)>& reference,
            const std::function<uint32_t(CpuContext*)>& inline_form) {
    prepare(s);
    Observed a = observe(reference(&cpu));
    prepare(s);
    Observed b = observe(inline_form(&cpu));
    EXPECT_TRUE(a == b) << name << ": result " << a.result << " vs " << b.result << ", counter " << a.counter
                        << " vs " << b.counter << ", pending " << a.pending << " vs " << b.pending
                        << ", stall " << int(a.stall_reg) << " vs " << int(b.stall_reg);
  }
};

TEST_F(InlinePaths, TimedLoadsMatchTheRuntimeEntries) {
  struct Case {
    const char* name;
    State s;
    uint32_t addr;
  } cases[] = {
      {"plain", {}, kBase + 8},
      {"countdown drained", {.stall_countdown = 2}, kBase + 8},
      {"same register pending", {.pending_reg = 7}, kBase + 8},
      {"other register pending", {.pending_reg = 9}, kBase + 8},
      {"pending batch taken", {.pending = 40}, kBase + 8},
      {"deadline reached", {.deadline_ahead = 3}, kBase + 8},
      {"no deadline armed", {.deadline_ahead = 0}, kBase + 8},
      {"outside a body", {.batch_hold = 0}, kBase + 8},
      {"load acceleration", {.scale = 0x18000}, kBase + 8},
      {"KSEG1 mirror", {}, 0xA0040010u},
      {"scratchpad", {}, 0x1F800010u},
      {"ROM", {}, 0xBFC00010u},
  };
  for (const Case& c : cases) {
    std::string n = c.name;
    same(n + " (word)", c.s, [&](CpuContext* p) { return cpu_read32_timed(p, c.addr, 7, 0x84u); },
         [&](CpuContext* p) { return bus_read32_timed_inline(p, c.addr, 7, 0x84u); });
    same(n + " (half)", c.s, [&](CpuContext* p) { return cpu_read16_timed(p, c.addr + 2, 7, 0x84u); },
         [&](CpuContext* p) { return bus_read16_timed_inline(p, c.addr + 2, 7, 0x84u); });
    same(n + " (byte)", c.s, [&](CpuContext* p) { return bus_load8_timed(p, c.addr + 3, 7, 0x84u); },
         [&](CpuContext* p) { return bus_read8_timed_inline(p, c.addr + 3, 7, 0x84u); });
  }
}

TEST_F(InlinePaths, StoresMatchTheWriteSlots) {
  struct Case {
    const char* name;
    State s;
    uint32_t addr, value;
  } cases[] = {
      {"plain", {}, kBase + 8, 0x12345678u},
      {"compiled text, word unchanged", {.text_guard = true}, kBase + 8, 0x4D463F38u},
      {"compiled text, new bytes", {.text_guard = true}, kBase + 8, 0xDEADBEEFu},
      {"compiled text, checked word unchanged", {.text_guard = true, .text_checked = true}, kBase + 8, 0x4D463F38u},
      {"compiled text, checked word, new bytes", {.text_guard = true, .text_checked = true}, kBase + 8, 0xDEADBEEFu},
      {"compiled text, page already marked", {.text_guard = true, .text_marked = true}, kBase + 8, 0xDEADBEEFu},
      {"executed page", {.exec_page = true}, kBase + 8, 0xDEADBEEFu},
      {"serial read watch armed", {.read_watch = true}, kBase + 8, 0xDEADBEEFu},
      {"kernel area", {}, 0x80001000u, 0xDEADBEEFu},
      {"guarded value", {}, kBase + 8, 0x2000u},
      {"isolated cache", {.sr = 0x10000u}, kBase + 8, 0xDEADBEEFu},
      {"scratchpad", {}, 0x1F800010u, 0xDEADBEEFu},
      {"KSEG2", {}, 0xC0040008u, 0xDEADBEEFu},
  };
  for (const Case& c : cases) {
    std::string n = c.name;
    same(n + " (word)", c.s, [&](CpuContext* p) { p->write32(c.addr, c.value); return 0u; },
         [&](CpuContext* p) { bus_cpu_write32_inline(p, c.addr, c.value); return 0u; });
    same(n + " (half)", c.s, [&](CpuContext* p) { p->write16(c.addr + 2, c.value); return 0u; },
         [&](CpuContext* p) { bus_cpu_write16_inline(p, c.addr + 2, c.value); return 0u; });
    same(n + " (byte)", c.s, [&](CpuContext* p) { p->write8(c.addr + 1, c.value); return 0u; },
         [&](CpuContext* p) { bus_cpu_write8_inline(p, c.addr + 1, c.value); return 0u; });
  }
}

TEST_F(InlinePaths, ChargeFlushAndFetchMatchTheRuntime) {
  State modes[] = {{}, {.pending = 70}, {.deadline_ahead = 2}, {.deadline_ahead = 0}, {.batch_hold = 0},
                   {.scale = 0x8000}, {.pending = 0xFFFFFFF0u}};
  for (const State& s : modes) {
    same("charge", s, [](CpuContext*) { cpu_add_cycles(17); return 0u; },
         [](CpuContext*) { xl_charge_inline(17); return 0u; });
    same("flush", s, [](CpuContext*) { cpu_flush_cycles(); return 0u; },
         [](CpuContext*) { xl_flush_inline(); return 0u; });
  }
  // A cached word is a hit either way; a miss fills the line and charges.
  icache_model_init();
  uint32_t before[ICACHE_WORDS], after[ICACHE_WORDS];
  for (uint32_t pc : {kBase + 4, kBase + 4, kBase + 8, 0xA0040000u}) {
    memcpy(before, icache_tag_table, sizeof before);
    prepare({});
    cpu_fetch_hook(&cpu, pc);
    Observed a = observe(0);
    memcpy(after, icache_tag_table, sizeof after);
    memcpy(icache_tag_table, before, sizeof before);
    prepare({});
    xl_fetch_inline(&cpu, pc);
    Observed b = observe(0);
    EXPECT_TRUE(a == b) << std::hex << pc;
    EXPECT_EQ(memcmp(after, icache_tag_table, sizeof after), 0) << std::hex << pc;
  }
}

// With the debug watch bits set, loads and stores leave the plain paths for
// the out-of-line ones that report them; the guest must see no difference:
// same values, memory, clock and load-delay state as with nothing armed.
TEST_F(InlinePaths, ArmedDebugWatchChangesNothingTheGuestSees) {
  const State states[] = {{}, {.stall_countdown = 2}, {.pending = 40}, {.deadline_ahead = 3}, {.batch_hold = 0},
                          {.scale = 0x18000}, {.exec_page = true}};
  const uint8_t armed = BUS_WATCH_STORES | BUS_WATCH_RAM_LOADS | BUS_WATCH_OTHER_LOADS;
  auto with_watch = [armed](const std::function<uint32_t(CpuContext*)>& f) {
    return [armed, f](CpuContext* p) {
      bus_mem_watch = armed;
      uint32_t v = f(p);
      bus_mem_watch = 0;
      return v;
    };
  };
  for (const State& s : states) {
    const std::function<uint32_t(CpuContext*)> forms[] = {
        [](CpuContext* p) { return bus_read32_timed_inline(p, kBase + 8, 7, 0x84u); },
        [](CpuContext* p) { return bus_read16_timed_inline(p, kBase + 10, 7, 0x84u); },
        [](CpuContext* p) { return bus_read8_timed_inline(p, kBase + 11, 7, 0x84u); },
        [](CpuContext* p) { return cpu_read32_timed(p, kBase + 8, 7, 0x84u); },
        [](CpuContext* p) { return bus_fetch32_timed(p, kBase + 12); },
        [](CpuContext* p) { bus_cpu_write32_inline(p, kBase + 8, 0x12345678u); return 0u; },
        [](CpuContext* p) { bus_cpu_write16_inline(p, kBase + 10, 0xBEEFu); return 0u; },
        [](CpuContext* p) { bus_cpu_write8_inline(p, kBase + 11, 0x5Au); return 0u; },
    };
    int i = 0;
    for (const auto& f : forms) same("form " + std::to_string(i++), s, f, with_watch(f));
  }
}

// The gated forms (the plain-state part answered once, as a body keeps it)
// against the full tests, from every state the full tests tell apart: a
// load may take the plain path exactly when the full test says so, and a
// store through the gated form and its fallback leaves what the write slot
// leaves.
TEST_F(InlinePaths, GatedAccessesMatchTheFullTests) {
  const State states[] = {{}, {.pending = 40}, {.batch_hold = 0}, {.scale = 0x18000}, {.pending = 0x80000010u},
                          {.text_guard = true}, {.text_guard = true, .text_checked = true}, {.exec_page = true},
                          {.sr = 0x10000u}, {.read_watch = true}};
  const uint32_t addrs[] = {kBase + 8, 0xA0040010u, 0x80001000u, 0x1F800010u, 0xC0040008u};
  for (const State& s : states) {
    for (uint32_t addr : addrs) {
      prepare(s);
      XlGate g = {0u, 0u};
      const bool loads = xl_gate_loads(&g, 0);
      EXPECT_EQ(loads ? xl_load_gated32(addr) : bus_load_fast32(addr), bus_load_fast32(addr));
      EXPECT_EQ(loads ? xl_load_gated8(addr + 3) : bus_load_fast8(addr + 3), bus_load_fast8(addr + 3));
      for (uint32_t value : {0x12345678u, 0x2000u}) {
        const std::string n = "state " + std::to_string(&s - states) + " addr " + std::to_string(addr) + " value " +
                              std::to_string(value);
        auto gated = [&](CpuContext* p, int size) {
          XlGate gg = {0u, 0u};
          const bool plain = xl_gate_stores(&gg, p, 0);
          const uint32_t a = addr + (size == 4 ? 0u : size == 2 ? 2u : 1u);
          bool done = size == 4   ? (plain ? xl_store_gated32(gg, a, value) : bus_cpu_store_fast32(p, a, value))
                      : size == 2 ? (plain ? xl_store_gated16(gg, a, value) : bus_cpu_store_fast16(p, a, value))
                                  : (plain ? xl_store_gated8(gg, a, value) : bus_cpu_store_fast8(p, a, value));
          if (!done) (size == 4 ? p->write32 : size == 2 ? p->write16 : p->write8)(a, value);
          return 0u;
        };
        same(n + " (word)", s, [&](CpuContext* p) { p->write32(addr, value); return 0u; },
             [&](CpuContext* p) { return gated(p, 4); });
        same(n + " (half)", s, [&](CpuContext* p) { p->write16(addr + 2, value); return 0u; },
             [&](CpuContext* p) { return gated(p, 2); });
        same(n + " (byte)", s, [&](CpuContext* p) { p->write8(addr + 1, value); return 0u; },
             [&](CpuContext* p) { return gated(p, 1); });
      }
    }
  }
  // The loop form remembers a span its stores pass quietly: a run of stores
  // into one span (words, then a half and a byte) through one gate leaves
  // what the same stores through the write slot leave, whether the span is
  // outside the text guard, in it and marked, holds checked words or gets
  // marked by the run's first store; so do a guarded value and a KSEG1
  // mirror of a remembered span, and word stores beside and onto the
  // watched word, whose span must not be remembered.
  ASSERT_EQ(bus_watched_word_offset(), kWatched);
  int remembered = 0, remembered_words = 0;
  for (const State& s : states) {
    for (uint32_t value : {0x12345678u, 0x4D463F38u}) {
      auto run = [&](CpuContext* p, bool spanned) {
        XlGate gg = {0u, 0u, 0u, 0u};
        const uint32_t at[] = {kBase + 8,   kBase + 12,  kBase + 8,          kBase + 0x804,
                               kBase + 16,  kBase + 17,  kBase + 20,         0xA0040018u,
                               0xA0040018u, kBase + 24,  0x80000000u + kWatched - 4, 0x80000000u + kWatched,
                               0x80000000u + kWatched - 4, 0x80000000u + kWatched};
        const int size[] = {4, 4, 4, 4, 2, 1, 4, 4, 4, 4, 4, 4, 4, 4};
        for (int k = 0; k < 14; k++) {
          const uint32_t v = k == 6 ? 0x2000u : value + (uint32_t)k * 0x01010101u;
          bool done = false;
          const bool plain = (gg.bits & XL_GATE_STORES_SET) ? (gg.bits & XL_GATE_STORES) != 0 : xl_gate_stores(&gg, p, 0);
          if (spanned && plain)
            done = size[k] == 4 ? xl_store_spanned32(gg, at[k], v)
                   : size[k] == 2 ? xl_store_spanned16(gg, at[k], v) : xl_store_spanned8(gg, at[k], v);
          if (!done) {
            (size[k] == 4 ? p->write32 : size[k] == 2 ? p->write16 : p->write8)(at[k], v);
            gg.bits = 0;  // runtime code ran: the body answers again
          }
          if (gg.bits & XL_GATE_STORES) {
            remembered += gg.any_n != 0 || gg.words_n != 0;
            remembered_words += gg.words_n != 0;
          }
        }
        return 0u;
      };
      same("span run, state " + std::to_string(&s - states) + " value " + std::to_string(value), s,
           [&](CpuContext* p) { return run(p, false); }, [&](CpuContext* p) { return run(p, true); });
    }
  }

  EXPECT_GT(remembered, 0);
  EXPECT_GT(remembered_words, 0);

  // A remembered run grows over the quiet spans next to it within its page:
  // walks of word stores down onto the checked span at the page's
  // start, up (with halves, bytes and guarded values among them) and down
  // over a page's end, each ending on the other page's first store, and over
  // the watched word's span leave what the write slot leaves, and the walks
  // pass many stores through a remembered run.
  struct Walk {
    uint32_t from;
    int32_t step;
    int n;
    bool mixed;  // halves, bytes and every 11th value 0x2000, which the runtime stores
  };
  const Walk walks[] = {{kBase + 0x17C, -4, 96, false},
                        {kBase + 0xF80, 4, 33, true},
                        {kBase + 0x1044, -4, 19, false},
                        {0x80000000u + kWatched - 0x120, 4, 128, false}};
  int walked = 0, through_runs = 0;
  for (const State& s : states) {
    for (const Walk& wk : walks) {
      auto run = [&](CpuContext* p, bool spanned) {
        XlGate gg = {};
        for (int k = 0; k < wk.n; k++) {
          const uint32_t at = wk.from + (uint32_t)(k * wk.step);
          const int size = !wk.mixed ? 4 : k % 5 == 3 ? 1 : k % 7 == 5 ? 2 : 4;
          const uint32_t a = at + (size == 1 ? 1u : size == 2 ? 2u : 0u);
          const uint32_t v = wk.mixed && k % 11 == 4 ? 0x2000u : 0x9E3779B9u * (uint32_t)(k + 1);
          const bool plain = (gg.bits & XL_GATE_STORES_SET) ? (gg.bits & XL_GATE_STORES) != 0 : xl_gate_stores(&gg, p, 0);
          bool done = false;
          if (spanned && plain) {
            const uint64_t misses = g_bus.store_count;
            const bool in_run = size == 4 ? a - gg.words_lo < gg.words_n * 4u : a - gg.any_lo < gg.any_n;
            done = size == 4 ? xl_store_spanned32(gg, a, v) : size == 2 ? xl_store_spanned16(gg, a, v)
                                                                        : xl_store_spanned8(gg, a, v);
            through_runs += in_run && done && g_bus.store_count == misses + 1;
            walked++;
          }
          if (!done) {
            (size == 4 ? p->write32 : size == 2 ? p->write16 : p->write8)(a, v);
            gg.bits = 0;
          }
        }
        return 0u;
      };
      same("walk from " + std::to_string(wk.from) + ", state " + std::to_string(&s - states), s,
           [&](CpuContext* p) { return run(p, false); }, [&](CpuContext* p) { return run(p, true); });
    }
  }
  EXPECT_GT(through_runs * 3, walked);

  // Bodies skip the gate for an address outside RAM (XL_IN_RAM): no fast
  // path, gated or not, takes one, in any state, with the gate plain or not.
  for (const State& s : states) {
    prepare(s);
    XlGate gg = {0u, 0u};
    xl_gate_loads(&gg, 0);
    xl_gate_stores(&gg, &cpu, 0);
    for (uint32_t addr : {0x1F800010u, 0x1F801800u, 0xBF801070u, 0x9FC00100u, 0x00800000u}) {
      ASSERT_FALSE(XL_IN_RAM(addr));
      const std::string n = "state " + std::to_string(&s - states) + " addr " + std::to_string(addr);
      EXPECT_FALSE(bus_load_fast32(addr) || bus_load_fast16(addr) || bus_load_fast8(addr)) << n;
      EXPECT_FALSE(xl_load_gated32(addr) || xl_load_gated16(addr) || xl_load_gated8(addr)) << n;
      EXPECT_FALSE(bus_cpu_store_fast32(&cpu, addr, 1u) || bus_cpu_store_fast16(&cpu, addr, 1u) ||
                   bus_cpu_store_fast8(&cpu, addr, 1u)) << n;
      EXPECT_FALSE(xl_store_gated32(gg, addr, 1u) || xl_store_gated16(gg, addr, 1u) || xl_store_gated8(gg, addr, 1u))
          << n;
      EXPECT_FALSE(xl_store_spanned32(gg, addr, 1u) || xl_store_spanned16(gg, addr, 1u) ||
                   xl_store_spanned8(gg, addr, 1u)) << n;
    }
  }

  // Precision geometry keeps nothing: every access takes the full test.
  prepare({});
  XlGate g = {0u, 0u};
  EXPECT_FALSE(xl_gate_loads(&g, 1) || xl_gate_stores(&g, &cpu, 1) || (xl_gate_edge(&g, &cpu, 1) & XL_GATE_EDGE));
  EXPECT_EQ(g.bits & (XL_GATE_LOADS_SET | XL_GATE_LOADS | XL_GATE_STORES_SET | XL_GATE_STORES | XL_GATE_EDGE_SET |
                      XL_GATE_EDGE),
            XL_GATE_LOADS_SET | XL_GATE_STORES_SET | XL_GATE_EDGE_SET);
}

// A block edge in one pass against the flush and the interrupt check it
// stands for: the same clock, poll count and check outcome counters, with the
// body's own count 0 or not, for the quiet case and every case that leaves it.
// With the idle skip on, the edge notes the skip's visit as the full check
// does; what both leave of the skip's tracking and the check point is
// compared too.
std::string idle_seen() {
  return std::to_string(g_idle.last_pc) + "/" + std::to_string(g_idle.snapshot_valid) + "/" +
         std::to_string(g_idle.store_count) + "/" + std::to_string(g_idle.io_count) + "/" +
         std::to_string(g_idle.visit_cycle) + "/" + std::to_string(g_idle.cand_kind) + "/" +
         std::to_string(g_idle.cand_cycles) + "/" + std::to_string(g_idle.repeats) + "/" +
         std::to_string(g_exc.last_check_pc) + "/" + std::to_string(g_exc.last_check_cycle);
}

// The idle skip's switch as the edge finds it: known off, not yet resolved
// (it resolves off), or on.
enum IdleMode { IDLE_KNOWN_OFF, IDLE_UNRESOLVED, IDLE_ON };
const char* const kIdleModeName[] = {"idle skip known off", "idle skip unresolved", "idle skip on"};

void set_idle_mode(IdleMode m) {
  sched_idle_skip_set_enabled(m == IDLE_ON);
  if (m == IDLE_UNRESOLVED) sched_idle_switch_off = 0;
  g_idle = IdleSkip{};
  sched_idle_skip_reset();
  g_idle.last_pc = 0x80041000u;  // some other site was visited last
}

TEST_F(InlinePaths, BlockEdgeMatchesFlushAndCheck) {
  struct Case {
    const char* name;
    State s;
    uint32_t i_stat, i_mask, cause;
    uint32_t poll;  // the poll count (exc_poll_count)
    int in_handler = 0;
    uint32_t latch = 0;  // dirty_safe_resume_pc: the check resumes there, not at the edge's target
    int blocker = 0;     // what stops the idle skip's visit: 1 dispatcher bail, 2 overlay delivery, 3 netplay
  } cases[] = {
      {"quiet", {}, 0, 0, 0, 5},
      {"batch pending", {.pending = 40}, 0, 0, 0, 5},
      {"deadline reached", {.pending = 40, .deadline_ahead = 30}, 0, 0, 0, 5},
      {"no deadline armed", {.pending = 40, .deadline_ahead = 0}, 0, 0, 0, 5},
      {"outside a body", {.batch_hold = 0}, 0, 0, 0, 5},
      {"load acceleration", {.scale = 0x18000}, 0, 0, 0, 5},
      {"masked interrupt", {}, 4, 4, 0, 5},
      {"interrupt enabled", {.sr = 0x401u}, 4, 4, 0, 5},
      {"interrupt disabled in SR", {.sr = 0x400u}, 4, 4, 0, 5},
      {"software interrupt", {.sr = 0x100u}, 0, 0, 0x100u, 5},
      {"service poll due", {}, 0, 0, 0, EXC_SERVICE_PERIOD - 1},
      // A handler with interrupts off: the check only flushes and counts.
      {"in a handler", {}, 0, 0, 0, 5, 1},
      {"in a handler, batch pending", {.pending = 40}, 0, 0, 0, 5, 1},
      {"in a handler, interrupt pending", {}, 4, 4, 0, 5, 1},
      {"in a handler, deadline reached", {.pending = 40, .deadline_ahead = 30}, 0, 0, 0, 5, 1},
      {"in a handler, no deadline armed", {.pending = 40, .deadline_ahead = 0}, 0, 0, 0, 5, 1},
      {"in a handler, deferred delivery", {}, 0, 0, 0, 5, 2},
      {"in a handler, interrupts on", {.sr = 1u}, 0, 0, 0, 5, 1},
      {"resume latch set", {}, 0, 0, 0, 5, 0, 0x80050000u},
      // The visit is refused: the full check forgets the tracking or leaves it.
      {"dispatcher bail", {}, 0, 0, 0, 5, 0, 0, 1},
      {"overlay interrupt delivery", {}, 0, 0, 0, 5, 0, 0, 2},
      {"netplay session", {}, 0, 0, 0, 5, 0, 0, 3},
      // A quiet edge lets a loop go on in its head's copy, which has no slice
      // test and no precision hooks: the gate must say when either is on.
      {"precise slices on", {.slices = 1}, 0, 0, 0, 5},
      {"precise slices on, in a handler", {.slices = 1}, 0, 0, 0, 5, 1},
      {"precision tracking on", {.pgxp = 1}, 0, 0, 0, 5},
  };
  auto set_blocker = [](int b) {
    dispatch_bail = b == 1;
    overlay_irq_delivery_depth = b == 2;
    netplay_session.active = b == 3;
  };
  int quiet_taken = 0, idle_noted = 0, handler_quiet = 0;
  for (const Case& c : cases) {
    for (uint32_t local : {0u, 3u}) {
      for (IdleMode idle : {IDLE_KNOWN_OFF, IDLE_UNRESOLVED, IDLE_ON}) {
        auto setup = [&] {
          prepare(c.s);
          g_irq.i_stat = c.i_stat;
          g_irq.i_mask = c.i_mask;
          cpu.cop0[COP0_CAUSE] = c.cause;
          exc_poll_count_set(c.poll);
          g_exc_stats = {};
          set_idle_mode(idle);
          g_exc.in_handler = c.in_handler != 0;
          g_exc.defer_pending = c.in_handler == 2;
          dirty_safe_resume_pc = c.latch;
          set_blocker(c.blocker);
        };
        auto seen = [&] {
          return std::to_string(g_sched.counter) + "/" + std::to_string(g_sched.pending) + "/" +
                 std::to_string(g_sched.batch_limit) + "/" + std::to_string(exc_poll_count()) + "/" +
                 std::to_string(g_exc_stats.checks_main) + "/" + std::to_string(g_exc_stats.masked_checks) + "/" +
                 std::to_string(g_exc_stats.idle_checks) + "/" + std::to_string(g_exc_stats.deliveries) + "/" +
                 std::to_string(cpu.pc) + "/" + std::to_string(cpu.cop0[COP0_EPC]) + "/" + idle_seen();
        };
        setup();
        xl_sync_flush_inline(local);
        if (!exc_quiet_edge(&cpu)) xl_irq_check(&cpu, kBase + 0x40);
        const std::string want = seen();
        setup();
        XlGate g = {};
        const uint32_t site_before = g_idle.last_pc;
        const int quiet = xl_edge_quiet(&cpu, local, &g, 0, kBase + 0x40);
        if (!quiet) EXPECT_EQ(xl_edge_full(&cpu, local, kBase + 0x40, g.bits), 1) << c.name;
        // The inline edge noting the idle skip's visit moves its site.
        idle_noted += quiet && g_idle.last_pc != site_before;
        quiet_taken += quiet && g_idle.last_pc == site_before;
        handler_quiet += quiet && c.in_handler;
        EXPECT_EQ((g.bits & XL_GATE_EDGE_SWITCHES) != 0, c.s.slices || c.s.pgxp) << c.name;
        EXPECT_EQ(seen(), want) << c.name << ", count " << local << ", " << kIdleModeName[idle];
        // Both paths share the visit's gate, so the refusal is checked on its
        // own: a bail forgets the tracking, the others leave it.
        if (c.blocker && idle == IDLE_ON) {
          EXPECT_EQ(g_idle.last_pc, c.blocker == 1 ? 0u : 0x80041000u) << c.name << ", count " << local;
        }
        g_exc.in_handler = 0;
        g_exc.defer_pending = 0;
        dirty_safe_resume_pc = 0;
        set_blocker(0);
      }
    }
  }
  sched_idle_skip_set_enabled(0);
  EXPECT_GT(quiet_taken, 0);  // the inline pass was taken, not only the fallback
  EXPECT_GT(idle_noted, 0);   // ... also noting the idle skip's visit
  EXPECT_GT(handler_quiet, 0);  // ... and inside a handler
}

// A body keeps the edge's gate from one edge to the next until runtime code
// runs. A run of edges through one kept gate must leave, edge by edge, what
// the flush and the full check leave, while what the body changes between
// edges (Cause's software bits) and what the edges themselves move (the
// batch toward the deadline, the poll count toward its service turn)
// changes under the kept answer.
TEST_F(InlinePaths, BlockEdgeKeepsItsGateAcrossEdges) {
  struct Case {
    const char* name;
    State s;
    uint32_t i_stat, i_mask, poll;
    int soft_at;  // the edge before which the body sets a software interrupt, -1 none
    int in_handler = 0;
  } cases[] = {
      {"quiet", {}, 0, 0, 5, -1},
      {"masked interrupt", {}, 4, 4, 5, -1},
      {"service turn", {}, 0, 0, EXC_SERVICE_PERIOD - 3, -1},
      {"deadline", {.deadline_ahead = 10}, 2, 4, 5, -1},
      {"software interrupt, interrupts off", {.sr = 0x100u}, 0, 0, 5, 2},
      {"software interrupt, interrupts on", {.sr = 0x101u}, 0, 0, 5, 2},
      {"software interrupt masked in SR", {.sr = 0x201u}, 0, 0, 5, 2},
      {"in a handler", {}, 0, 0, 5, -1, 1},
      {"in a handler, deadline", {.deadline_ahead = 10}, 2, 4, 5, -1, 1},
  };
  int kept_quiet = 0, steady_quiet = 0;
  for (const Case& c : cases) {
    for (IdleMode idle : {IDLE_KNOWN_OFF, IDLE_UNRESOLVED, IDLE_ON}) {
      // Edges to one site make the idle skip's later visits snapshot and
      // compare, which the edge leaves to its out-of-line path.
      for (bool one_site : {false, true}) {
        // steady: after a quiet edge whose gate answered plain, the next
        // edge takes a steady loop copy's form (no charge between edges).
        auto run = [&](bool gated, bool steady) {
          prepare(c.s);
          g_irq.i_stat = c.i_stat;
          g_irq.i_mask = c.i_mask;
          cpu.cop0[COP0_CAUSE] = 0;
          exc_poll_count_set(c.poll);
          g_exc_stats = {};
          set_idle_mode(idle);
          g_exc.in_handler = c.in_handler;
          XlGate g = {};
          std::string trace;
          bool was_quiet = false;
          for (int k = 0; k < 6; k++) {
            if (k == c.soft_at) cpu.cop0[COP0_CAUSE] |= 0x100u;
            const uint32_t pc = kBase + 0x40 + (one_site ? 0u : 8u * (uint32_t)k);
            if (gated) {
              const bool kept = (g.bits & XL_GATE_EDGE_SET) != 0;
              const bool in_steady = steady && was_quiet && (g.bits & XL_GATE_EDGE);
              was_quiet = in_steady ? xl_edge_steady(&cpu, 3, g.bits) : xl_edge_quiet(&cpu, 3, &g, 0, pc);
              if (was_quiet) {
                kept_quiet += kept;  // idle edges noting a new site included
                steady_quiet += in_steady;
              } else if (xl_edge_full(&cpu, 3, pc, g.bits)) {
                g.bits = 0;
              }
            } else {
              xl_sync_flush_inline(3);
              if (!exc_quiet_edge(&cpu)) xl_irq_check(&cpu, pc);
            }
            trace += std::to_string(g_sched.counter) + "/" + std::to_string(g_sched.pending) + "/" +
                     std::to_string(exc_poll_count()) + "/" + std::to_string(g_exc_stats.checks_main) + "/" +
                     std::to_string(g_exc_stats.masked_checks) + "/" + std::to_string(g_exc_stats.idle_checks) + "/" +
                     std::to_string(g_exc_stats.deliveries) + "/" + std::to_string(g_exc.in_handler) + "/" +
                     std::to_string(cpu.pc) + "/" + std::to_string(cpu.cop0[COP0_EPC]) + "/" + idle_seen() + " ";
          }
          g_exc.in_handler = 0;
          return trace;
        };
        const std::string want = run(false, false);
        EXPECT_EQ(run(true, false), want) << c.name << ", " << kIdleModeName[idle] << (one_site ? ", one site" : "");
        EXPECT_EQ(run(true, true), want) << c.name << ", steady, " << kIdleModeName[idle]
                                         << (one_site ? ", one site" : "");
      }
    }
  }
  sched_idle_skip_set_enabled(0);
  EXPECT_GT(kept_quiet, 0);  // edges were answered from a kept gate
  EXPECT_GT(steady_quiet, 0);  // ... and in the steady form
}

}  // namespace
