// The freeze watchdog thread, its heartbeat file and freeze dumps.
#include "app/watchdog.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <thread>

#include "app/fatal.h"
#include "present/frame_present.h"
#include "app/run_report_sections.h"
#include "debug/dbg.h"
#include "platform/file_io.h"
#include "debug/dbg_frames.h"
#include "debug/dbg_rings.h"
#include "runtime/bus/io.h"
#include "runtime/bus/mdec.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/sched.h"
#include "runtime/bus/timers.h"
#include "runtime/bus/vblank.h"
#include "runtime/config/guest_sites.h"
#include "runtime/core/bios_module.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/host_dispatch.h"
#include "runtime/core/interpreter.h"
#include "runtime/core/irq_diag.h"
#include "app/host_hooks.h"
#include "runtime/bus/devices.h"
#include "runtime/core/translated_runtime.h"
#include "cdrom/cdrom.h"
#include "sio/sio.h"
#include "sio/sio_diag.h"

uint64_t dbg_tcp_send_stall_ms();

namespace {
char s_backend[32] = "psx-runtime";
std::atomic<int> s_started{0};
pthread_t s_main_thread;
bool s_have_main = false;
volatile int s_paused = 0;
std::atomic<int> s_wedge_kind{0};
// Decides which stall gets a dump. The watchdog loop updates it and the heartbeat prints its
// totals.
FreezeEventGate s_gate;
HeartbeatRing s_ring;
// Keeps the names of two dumps made in the same second apart.
std::atomic<uint32_t> s_dump_seq{0};
// Held for the whole of dump_write, whose static buffers serve one writer at a time. Each return
// after taking it has to clear it again, or no later dump could be written.
std::atomic<int> s_dump_busy{0};
std::atomic<int> s_fatal_dump_done{0};

// Interrupt-delivery counters of the sample.
struct Counters {
  // These values go only into the text made from the current sample. What freeze_classify compares
  // has to be in HeartbeatSample, because the ring keeps only that.
  uint64_t checks, entries, reentry;
  uint32_t since_vblank, in_handler, cooldown;
  // Modified-RAM execution: interpreted blocks, the forced interrupt checks of
  // long interpreted runs and their widest gap in instructions.
  uint64_t dirty_blocks, pump_max_gap, pump_count;
  uint64_t bail_first, bail_resolved, bail_flattened, bail_anomaly;
  uint64_t vblank_raises, vblank_deliveries, irq_deliveries;
  // The function-entry statistics of the bail-outs: hottest pair, first pair.
  uint32_t top_site_ra, top_wild_pc, top_site_sp, top_guest_sp, unique_keys;
  uint64_t top_count;
  uint32_t first_site_ra, first_wild_pc, first_frame, first_in_exc;
};

// Native stack of the emulation thread, captured by its own signal handler.
constexpr int kMaxFrames = 128;
// Filled by the signal handler and read by write_stack_sample. The count below is -1 while a
// request is open, and a stored count says that the array is complete.
void* s_frames[kMaxFrames];
std::atomic<int> s_frame_count{-1};
int s_stack_signal = 0;

// Runs on the emulation thread at an arbitrary point, so errno is put back for the code it
// interrupted. The release store comes after the frames are written; the acquire load in
// write_stack_sample relies on that order.
void on_stack_signal(int) {
  int saved = errno;
  int n = backtrace(s_frames, kMaxFrames);
  s_frame_count.store(n, std::memory_order_release);
  errno = saved;
}

int64_t wall_now() { return (int64_t)time(nullptr); }

// Clears both structures first, then copies the live counters into them. Several callers share it:
// the watchdog loop, the fatal dump and freeze_heartbeat_compose, each with its own pair on the
// stack.
void take_sample(HeartbeatSample* s, Counters* c) {
  memset(s, 0, sizeof *s);
  memset(c, 0, sizeof *c);
  s->frame = host_frame_count;
  // Read as a plain word from this thread; a torn or stale value is acceptable here.
  s->cycles = g_sched.counter;
  exc_freeze_stats(&c->checks, &c->since_vblank, &c->in_handler, &c->cooldown, &c->entries, &c->reentry);
  s->exc_reentry_blocks = c->reentry;
  s->current_func = current_func;
  s->last_store_pc = last_store_pc;
  // RAM code runs in the interpreter in this build: its instruction count is
  // the progress measure of code run from RAM.
  s->dirty_insns = insns_run;
  s->i_stat = g_irq.i_stat;
  s->sio_stat = g_sio.stat;
  s->sio_ctrl = g_sio.ctrl;
  s->sio_card_active = (uint8_t)sio_card_active();
  s->mc_max_state = (uint8_t)sio_mc_max_state();
  // Reduced to 0 or 1; the full value stays in the counters.
  s->in_exception = (uint8_t)(c->in_handler != 0);
  s->wall = wall_now();
  s->tcp_send_stall_ms = dbg_tcp_send_stall_ms();
  // Only the count, cut to 16 bits, and the fired total of channel 1 are kept here.
  // compose_heartbeat reads the channel again for the target and mode.
  uint32_t value = 0, target = 0, mode = 0;
  uint64_t fired = 0;
  timer_channel_state(1, &value, &target, &mode, &fired);
  s->t1_count = (uint16_t)value;
  s->t1_irq_fired = fired;
  s->pad_port_writes = sio_tx_writes();
  s->cdrom_reads = cdrom_register_reads();
  c->dirty_blocks = g_hostd.blocks_run;
  c->pump_max_gap = g_hostd.largest_check_gap;
  c->pump_count = g_hostd.forced_checks;
  c->bail_first = bail_first;
  c->bail_resolved = bail_resolved;
  c->bail_flattened = bail_flattened;
  c->bail_anomaly = bail_anomaly;
  c->vblank_raises = vblank_count();
  c->vblank_deliveries = g_exc_stats.vblank_deliveries;
  exc_delivery_counters(nullptr, nullptr, nullptr, nullptr, nullptr, &c->irq_deliveries);
  dbg_fn_entry_stats_hottest(&c->top_site_ra, &c->top_wild_pc, &c->top_site_sp, &c->top_guest_sp, &c->top_count,
                             &c->unique_keys);
  dbg_fn_entry_stats_first(&c->first_site_ra, &c->first_wild_pc, &c->first_frame, &c->first_in_exc);
}

// Appends to a fixed buffer; a piece that does not fit marks the text failed.
struct Text {
  // len excludes the terminator and stays below cap, and p[len] is 0 after each put. Whoever sets
  // up a Text stores the first terminator.
  char* p;
  size_t cap, len;
  bool full;
};
__attribute__((format(printf, 2, 3))) void put(Text* t, const char* fmt, ...) {
  // Once a piece has failed, later ones are dropped too, so a short piece can't land behind a gap.
  if (t->full) return;
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(t->p + t->len, t->cap - t->len, fmt, ap);
  va_end(ap);
  // vsnprintf returns the length the whole piece needs, without its terminator. With 10 bytes
  // left, a piece of 9 characters fits and one of 10 fails.
  if (n < 0 || (size_t)n >= t->cap - t->len) {
    t->full = true;
    // Cuts off the part that vsnprintf did write, so the text ends at the last whole piece.
    t->p[t->len] = 0;
    return;
  }
  t->len += (size_t)n;
}

// Writes the valid samples from oldest to newest, one JSON object a line. The comma is left off
// after the last one.
void put_ring_lines(Text* t, const HeartbeatRing* r) {
  int n = r->count;
  for (int k = 0; k < n; k++) {
    // The added multiple of the ring size keeps the dividend positive, since % of a negative
    // number is negative in C++. With 20 samples and write_index 5, k = 0 gives 113 % 64 = 49, the
    // oldest, and k = 19 gives 132 % 64 = 4, the newest.
    const HeartbeatSample& s = r->samples[(r->write_index - n + k + 2 * HEARTBEAT_RING_SIZE) % HEARTBEAT_RING_SIZE];
    size_t before = t->len;
    put(t,
        "    {\"wall\":%lld,\"frame\":%llu,\"cyc\":%llu,\"exc_re\":%llu,\"dirty_insns\":%llu,\"cur_fn\":\"0x%08X\","
        "\"store_pc\":\"0x%08X\",\"i_stat\":\"0x%08X\",\"sio_stat\":\"0x%04X\",\"sio_ctrl\":\"0x%04X\",\"in_exc\":%u,"
        "\"mc_max\":%u,\"t1_count\":%u,\"t1_irq_fired\":%llu,\"tcp_ms\":%llu}%s\n",
        (long long)s.wall, (unsigned long long)s.frame, (unsigned long long)s.cycles,
        (unsigned long long)s.exc_reentry_blocks, (unsigned long long)s.dirty_insns, s.current_func,
        s.last_store_pc, s.i_stat, s.sio_stat, s.sio_ctrl, s.in_exception, s.mc_max_state, s.t1_count,
        (unsigned long long)s.t1_irq_fired, (unsigned long long)s.tcp_send_stall_ms, k + 1 < n ? "," : "");
    if (t->full) {
      // A line that does not fit ends the ring early; the text stays whole.
      t->len = before;
      t->p[before] = 0;
      // Clearing the mark lets the caller append the closing bracket and whatever follows the
      // ring.
      t->full = false;
      // Drop a trailing comma of the previous line.
      if (t->len >= 2 && t->p[t->len - 2] == ',') {
        t->p[t->len - 2] = '\n';
        t->p[--t->len] = 0;
      }
      return;
    }
  }
}

// Without a CPU context the registers print as zeros and the peeks ask for 0 bytes, so the keys
// stay the same. The text ends without a comma or newline; the caller closes the outer object.
void put_cpu_memory(Text* t) {
  const CpuContext* c = app_report_cpu;
  uint32_t z[32] = {};
  const uint32_t* gpr = c ? c->gpr : z;
  // Bit 0 of this register is the current interrupt enable. Bit 10 is the mask of the interrupt
  // input that the console's interrupt controller drives. They are printed as iec and im2.
  uint32_t sr = c ? c->cop0[COP0_SR] : 0;
  put(t,
      "  \"cpu\":{\"pc\":\"0x%08X\",\"hi\":\"0x%08X\",\"lo\":\"0x%08X\",\"sr\":\"0x%08X\",\"cause\":\"0x%08X\","
      "\"epc\":\"0x%08X\",\"iec\":%u,\"im2\":%u,\"gpr\":[",
      c ? c->pc : 0, c ? c->hi : 0, c ? c->lo : 0, sr, c ? c->cop0[COP0_CAUSE] : 0, c ? c->cop0[COP0_EPC] : 0,
      sr & 1u, (sr >> 10) & 1u);
  for (int i = 0; i < 32; i++) put(t, "%s\"0x%08X\"", i ? "," : "", gpr[i]);
  put(t, "]},\n  \"scratchpad\":\"");
  for (int i = 0; i < (int)SCRATCHPAD_SIZE; i++) put(t, "%02x", g_mem.scratchpad[i]);
  // The same peeks as the run report: main RAM or the scratchpad only, cut at
  // their ends, never a device read.
  uint32_t ra = 0, s0 = 0, jal = 0;
  int jal_found = 0;
  run_report_peek_addresses(c, &ra, &s0, &jal, &jal_found);
  // Holds 64 peeked bytes at two characters each, plus 64 characters for the rest. A longer peek
  // needs a larger buffer.
  char peek[64 * 2 + 64];
  run_report_peek_json(peek, sizeof peek, ra, c ? 64 : 0);
  put(t, "\",\n  \"ram_peeks\":{\"ra\":%s", peek);
  run_report_peek_json(peek, sizeof peek, s0, c ? 48 : 0);
  put(t, ",\"s0\":%s", peek);
  run_report_peek_json(peek, sizeof peek, jal, jal_found ? 64 : 0);
  put(t, ",\"jal_target\":%s", peek);
  const TitleGuestSites* title = guest_sites_title();
  // Titles without a configured address get no such key. The key carries the address itself, so
  // 0x80010000 would give overlay_80010000.
  if (title->overlay_peek) {
    run_report_peek_json(peek, sizeof peek, c ? title->overlay_peek : 0, c ? (int)title->overlay_peek_len : 0);
    put(t, ",\"overlay_%08X\":%s", title->overlay_peek, peek);
  }
  put(t, "}");
}

// Makes the message fit inside a JSON string: control characters become spaces, and quotes and
// backslashes get a backslash. A null input gives an empty string; cap must be at least 1 for the
// terminator.
void escape_fatal(char* out, size_t cap, const char* in) {
  size_t o = 0;
  // A round adds at most two characters, and the terminator needs one more. With cap 384 the last
  // round starts at o = 380 and ends at 382 at most, so an escape is never split.
  for (; in && *in && o + 3 < cap; in++) {
    unsigned char ch = (unsigned char)*in;
    if (ch < 0x20) ch = ' ';
    if (ch == '"' || ch == '\\') out[o++] = '\\';
    out[o++] = (char)ch;
  }
  out[o] = 0;
}

// Samples the emulation thread's native stack: the thread records its own
// backtrace in a signal handler; symbols are looked up afterwards.
void write_stack_sample(FILE* f) {
  // Every way out of this function writes a complete JSON array, since the caller has already
  // written the key. It is empty when the caller is the emulation thread itself, as in a fatal
  // dump raised there.
  if (!s_have_main || pthread_equal(pthread_self(), s_main_thread) || !s_stack_signal) {
    fputs("[]", f);
    return;
  }
  // Must come before the signal is sent. Otherwise the count of an earlier sample would be taken
  // for the answer to this one.
  s_frame_count.store(-1);
  if (pthread_kill(s_main_thread, s_stack_signal) != 0) {
    fputs("[]", f);
    return;
  }
  int n = -1;
  // Polls for at most 200 rounds of 1 ms, about 0.2 s. A thread that doesn't get to run its
  // handler in that time yields an empty array instead of blocking the watchdog.
  for (int i = 0; i < 200 && (n = s_frame_count.load(std::memory_order_acquire)) < 0; i++) usleep(1000);
  if (n <= 0) {
    fputs("[]", f);
    return;
  }
  fputc('[', f);
  for (int i = 0; i < n; i++) {
    uintptr_t addr = (uintptr_t)s_frames[i];
    fprintf(f, "%s{\"depth\":%d,\"addr\":\"0x%016llX\"", i ? "," : "", i, (unsigned long long)addr);
    Dl_info info;
    // An address can lie in a known module without matching a symbol, so the name and the module
    // are tested separately.
    if (dladdr(s_frames[i], &info)) {
      if (info.dli_sname) {
        char name[512];
        size_t k = 0;
        // Characters that would break the JSON string become underscores, and names are cut at 510
        // characters.
        for (const char* p = info.dli_sname; *p && k < 510; p++)
          name[k++] = (*p == '"' || *p == '\\' || (unsigned char)*p < 0x20) ? '_' : *p;
        name[k] = 0;
        // The displacement is the distance from the start of the symbol to the sampled address.
        fprintf(f, ",\"symbol\":\"%s\",\"displacement\":%llu", name,
                (unsigned long long)(addr - (uintptr_t)info.dli_saddr));
      }
      if (info.dli_fname && info.dli_fname[0]) {
        char mod[512];
        size_t k = 0;
        for (const char* p = info.dli_fname; *p && k < 510; p++)
          mod[k++] = (*p == '"' || *p == '\\' || (unsigned char)*p < 0x20) ? '_' : *p;
        mod[k] = 0;
        // The offset from the module's load base doesn't depend on where the module was loaded, so
        // it can be looked up in the binary later.
        fprintf(f, ",\"module\":\"%s\",\"rva\":\"0x%llX\"", mod,
                (unsigned long long)(addr - (uintptr_t)info.dli_fbase));
      }
    }
    fputc('}', f);
  }
  fputc(']', f);
}

// Writes one JSON dump and returns true only if the file was written and closed without an error.
// The watchdog loop passes that result to the gate, which then either closes the class or allows
// another try.
bool dump_write(int kind, const HeartbeatSample& s, const Counters& c) {
  int expected = 0;
  // A second caller is turned away and doesn't wait.
  if (!s_dump_busy.compare_exchange_strong(expected, 1)) return false;
  uint32_t seq = s_dump_seq.fetch_add(1);
  char file[128], name[700];
  // With the default backend name, wall 1000 and the first sequence number, this gives
  // psx_freeze_dump_psx-runtime_1000_0.json. A name cut short is refused.
  int nn = snprintf(file, sizeof file, "psx_freeze_dump_%s_%lld_%u.json", s_backend, (long long)s.wall, seq);
  if (nn < 0 || (size_t)nn >= sizeof file) {
    s_dump_busy = 0;
    return false;
  }
  app_report_path(file, name, sizeof name);
  FILE* f = platform_fopen_for_write(name, PLATFORM_WRITE_TRUNCATE, nullptr, 0);
  if (!f) {
    s_dump_busy = 0;
    return false;
  }
  // The stream uses this buffer until fclose, so it has to outlive each use of f; being static, it
  // also stays off the stack.
  static char fbuf[65536];
  setvbuf(f, fbuf, _IOFBF, sizeof fbuf);
  fprintf(f, "{\n  \"backend\":\"%s\",\n  \"wall_clock_epoch\":%lld,\n  \"frame_count\":%llu,\n", s_backend,
          (long long)s.wall, (unsigned long long)s.frame);
  fprintf(f, "  \"psx_cycle_count\":%llu,\n  \"current_func\":\"0x%08X\",\n  \"last_store_pc\":\"0x%08X\",\n",
          (unsigned long long)s.cycles, s.current_func, s.last_store_pc);
  fprintf(f,
          "  \"total_checks\":%llu,\n  \"dispatch_count\":%u,\n  \"in_exception\":%d,\n  \"exception_entries\":%llu,\n"
          "  \"exception_reentry_blocks\":%llu,\n",
          (unsigned long long)c.checks, c.since_vblank, (int)c.in_handler, (unsigned long long)c.entries,
          (unsigned long long)c.reentry);
  fprintf(f,
          "  \"sio_stat\":\"0x%04X\",\n  \"sio_ctrl\":\"0x%04X\",\n  \"sio_card_active\":%d,\n  \"i_stat\":\"0x%08X\",\n"
          "  \"i_mask\":\"0x%08X\",\n  \"mc_max_state\":%d,\n  \"tx_writes\":%d,\n",
          s.sio_stat, s.sio_ctrl, (int)s.sio_card_active, s.i_stat, g_irq.i_mask, (int)s.mc_max_state, (int)g_sio.tx_bytes);
  fprintf(f,
          "  \"dirty_ram_blocks\":%llu,\n  \"dirty_ram_insns\":%llu,\n  \"dirty_pump_max_gap_insns\":%llu,\n"
          "  \"dirty_pump_count\":%llu,\n  \"tcp_send_stall_ms\":%llu,\n  \"tcp_clients_dropped\":0,\n",
          (unsigned long long)c.dirty_blocks, (unsigned long long)s.dirty_insns, (unsigned long long)c.pump_max_gap,
          (unsigned long long)c.pump_count, (unsigned long long)s.tcp_send_stall_ms);
  fprintf(f, "  \"bail_first\":%llu,\n  \"bail_resolved\":%llu,\n  \"bail_flattened\":%llu,\n  \"bail_anomaly\":%llu,\n",
          (unsigned long long)c.bail_first, (unsigned long long)c.bail_resolved, (unsigned long long)c.bail_flattened,
          (unsigned long long)c.bail_anomaly);
  fprintf(f, "  \"present_slow_count\":%u,\n  \"present_vsync_disabled\":%d,\n", frame_present_slow_count(),
          frame_present_vsync_disabled());
  fprintf(f, "  \"wedge_kind\":%u,\n  \"wedge_kind_name\":\"%s\",\n", (unsigned)kind, freeze_kind_name(kind));
  // These capacities are constants and don't count the entries of the arrays below.
  fprintf(f,
          "  \"caps\":{\"wtrace_all\":%u,\"wtrace\":%u,\"frames\":%u,\"sio_pc\":%u,\"thread\":%u,\"restore\":%u,"
          "\"fn_entry\":%u,\"dirty_block\":%u},\n",
          262144u, 65536u, 3600u, 65536u, 65536u, 65536u, 65536u, 262144u);
  // The ring is composed in memory first, because put_ring_lines must be able to take back a line
  // that doesn't fit.
  static char ring_text[65536];
  Text t = {ring_text, sizeof ring_text, 0, false};
  ring_text[0] = 0;
  put_ring_lines(&t, &s_ring);
  fprintf(f, "  \"heartbeat_ring\":[\n%s  ],\n", ring_text);
  // The debug server keeps the frame history; the other traces are not in this build.
  for (const char* key : {"wtrace_all", "wtrace"}) fprintf(f, "  \"%s\":[],\n", key);
  fputs("  \"frame_history\":", f);
  dbg_frame_history_json(f, 3600);
  fputs(",\n", f);
  for (const char* key : {"sio_pc_trace", "thread_trace", "restore_trace", "fn_entry", "dirty_block"})
    fprintf(f, "  \"%s\":[],\n", key);
  fputs("  \"main_stack\":", f);
  // A hard freeze gets one stack in main_stack, and the kinds in which frames still advance get a
  // series in main_stack_samples. Both keys are present for every kind; a fatal dump leaves both
  // arrays empty.
  if (kind == FREEZE_HARD) {
    write_stack_sample(f);
    fputs(",\n  \"main_stack_samples\":[]", f);
  } else {
    fputs("[],\n  \"main_stack_samples\":", f);
    if (kind == FREEZE_REENTRY_STORM || kind == FREEZE_SLOW_FRAMES || kind == FREEZE_SPIN) {
      fputc('[', f);
      // Frames still advance in these kinds, so a single stack would show just one moment. Eight
      // stacks with a 2 ms pause after each show where the thread keeps returning.
      for (int i = 0; i < 8; i++) {
        if (i) fputc(',', f);
        write_stack_sample(f);
        usleep(2000);
      }
      fputc(']', f);
    } else {
      fputs("[]", f);
    }
  }
  static char cpu_text[6144];
  Text ct = {cpu_text, sizeof cpu_text, 0, false};
  cpu_text[0] = 0;
  put_cpu_memory(&ct);
  // The leading comma separates this part from main_stack_samples, which was written without one.
  fprintf(f, "\n,\n%s\n}\n", cpu_text);
  // Buffered data may reach the disk only in fclose, so a full disk can show up there first. Both
  // results count, and a damaged file is removed so that it isn't taken for a dump.
  bool ok = !ferror(f);
  if (fclose(f) != 0) ok = false;
  if (!ok) remove(name);
  s_dump_busy = 0;
  return ok;
}

// Returns the length without the terminator, or 0 if there is no buffer or a part outside the ring
// didn't fit. The ring alone may be shortened without failing the whole text.
size_t compose_heartbeat(char* buffer, size_t size, const HeartbeatSample& s, const Counters& c) {
  Text t = {buffer, size, 0, false};
  if (!buffer || size == 0) return 0;
  buffer[0] = 0;
  uint32_t t1v = 0, t1t = 0, t1m = 0;
  uint64_t t1f = 0;
  // The sample holds neither target nor mode, so the channel is read afresh. Its count can
  // therefore be newer than the one in the last ring line.
  timer_channel_state(1, &t1v, &t1t, &t1m, &t1f);
  put(&t, "{\n  \"backend\":\"%s\",\n  \"wall_clock_epoch\":%lld,\n  \"frame_count\":%llu,\n", s_backend,
      (long long)s.wall, (unsigned long long)s.frame);
  put(&t, "  \"psx_cycle_count\":%llu,\n  \"current_func\":\"0x%08X\",\n  \"last_store_pc\":\"0x%08X\",\n",
      (unsigned long long)s.cycles, s.current_func, s.last_store_pc);
  put(&t,
      "  \"total_checks\":%llu,\n  \"dispatch_count\":%u,\n  \"in_exception\":%d,\n  \"post_exception_cooldown\":%d,\n"
      "  \"exception_entries\":%llu,\n  \"exception_reentry_blocks\":%llu,\n",
      (unsigned long long)c.checks, c.since_vblank, (int)c.in_handler, (int)c.cooldown,
      (unsigned long long)c.entries, (unsigned long long)c.reentry);
  put(&t,
      "  \"sio_irq_pending\":%d,\n  \"sio_irq_countdown\":%d,\n  \"sio_stat\":\"0x%04X\",\n  \"sio_ctrl\":\"0x%04X\",\n"
      "  \"sio_card_active\":%d,\n",
      (int)g_sio.legacy_irq_pending, (int)g_sio.legacy_irq_countdown, s.sio_stat, s.sio_ctrl, (int)s.sio_card_active);
  put(&t, "  \"i_stat\":\"0x%08X\",\n  \"i_mask\":\"0x%08X\",\n  \"mc_max_state\":%d,\n  \"tx_writes\":%d,\n",
      s.i_stat, g_irq.i_mask, (int)s.mc_max_state, (int)g_sio.tx_bytes);
  put(&t,
      "  \"dirty_ram_blocks\":%llu,\n  \"dirty_ram_insns\":%llu,\n  \"dirty_pump_max_gap_insns\":%llu,\n"
      "  \"dirty_pump_count\":%llu,\n",
      (unsigned long long)c.dirty_blocks, (unsigned long long)s.dirty_insns, (unsigned long long)c.pump_max_gap,
      (unsigned long long)c.pump_count);
  // Bits 8 and 9 of the mode select the clock source and bit 4 enables the interrupt on target. A
  // mode of 0x0110 prints source 1 and on-target 1.
  put(&t,
      "  \"t1_count\":%u,\n  \"t1_target\":%u,\n  \"t1_mode\":\"0x%04X\",\n  \"t1_clock_src\":%u,\n"
      "  \"t1_irq_on_target\":%u,\n  \"t1_irq_fired\":%llu,\n",
      t1v & 0xFFFFu, t1t & 0xFFFFu, t1m & 0xFFFFu, (t1m >> 8) & 3u, (t1m >> 4) & 1u, (unsigned long long)t1f);
  put(&t,
      "  \"bail_top_site_ra\":\"0x%08X\",\n  \"bail_top_wild_pc\":\"0x%08X\",\n  \"bail_top_site_sp\":\"0x%08X\",\n"
      "  \"bail_top_guest_sp\":\"0x%08X\",\n  \"bail_top_count\":%llu,\n  \"bail_unique_keys\":%u,\n",
      c.top_site_ra, c.top_wild_pc, c.top_site_sp, c.top_guest_sp, (unsigned long long)c.top_count, c.unique_keys);
  put(&t,
      "  \"bail_first_site_ra\":\"0x%08X\",\n  \"bail_first_wild_pc\":\"0x%08X\",\n  \"bail_first_frame\":%u,\n"
      "  \"bail_first_in_exc\":%u,\n",
      c.first_site_ra, c.first_wild_pc, c.first_frame, c.first_in_exc);
  // Nothing in this program arms the return-address trip wire: its record stays empty.
  put(&t,
      "  \"ra_tw_latched\":%u,\n  \"ra_tw_site\":%u,\n  \"ra_tw_pc\":\"0x%08X\",\n  \"ra_tw_prev_ra\":\"0x%08X\",\n"
      "  \"ra_tw_frame\":%u,\n  \"ra_tw_in_exc\":%u,\n  \"ra_tw_sp\":\"0x%08X\",\n",
      0u, 0u, 0u, 0u, 0u, 0u, 0u);
  put(&t,
      "  \"vblank_raise_count\":%llu,\n  \"vblank_deliver_count\":%llu,\n  \"vblank_ack_count\":%llu,\n"
      "  \"irq_deliver_count\":%llu,\n",
      (unsigned long long)c.vblank_raises, (unsigned long long)c.vblank_deliveries,
      (unsigned long long)g_irq.vblank_ack_count,
      (unsigned long long)c.irq_deliveries);
  put(&t, "  \"tcp_send_stall_ms\":%llu,\n  \"tcp_clients_dropped\":%u,\n", (unsigned long long)s.tcp_send_stall_ms,
      0u);
  put(&t, "  \"bail_first\":%llu,\n  \"bail_resolved\":%llu,\n  \"bail_flattened\":%llu,\n  \"bail_anomaly\":%llu,\n",
      (unsigned long long)c.bail_first, (unsigned long long)c.bail_resolved, (unsigned long long)c.bail_flattened,
      (unsigned long long)c.bail_anomaly);
  // The limit of 2 follows from the gate: one successful dump for hard freezes and one for the
  // other kinds together.
  put(&t,
      "  \"automatic_freeze_dumps\":%u,\n  \"failed_freeze_dumps\":%u,\n  \"suppressed_freeze_events\":%u,\n"
      "  \"automatic_freeze_dump_limit\":%u,\n",
      s_gate.automatic_dumps, s_gate.failed_dumps, s_gate.suppressed, 2u);
  if (const char* fatal = app_fatal_reason()) {
    char esc[384];
    escape_fatal(esc, sizeof esc, fatal);
    put(&t, "  \"fatal\":\"%s\",\n", esc);
  } else {
    put(&t, "  \"fatal\":null,\n");
  }
  put(&t, "  \"ring\":[\n");
  // Has to be tested before the ring is added: put_ring_lines clears the mark when it drops a
  // line, and an earlier overflow would then go unnoticed.
  if (t.full) return 0;
  put_ring_lines(&t, &s_ring);
  put(&t, "  ],\n");
  put_cpu_memory(&t);
  put(&t, "\n}\n");
  return t.full ? 0 : t.len;
}

// If the text didn't fit, the previous heartbeat file stays as it is. The static buffer is used by
// the watchdog thread alone.
void write_heartbeat(const HeartbeatSample& s, const Counters& c) {
  static char buf[65536];
  size_t n = compose_heartbeat(buf, sizeof buf, s, c);
  if (!n) return;
  char path[600];
  platform_replace_file(app_report_path("psx_freeze_heartbeat.json", path, sizeof path), buf, n, nullptr, 0);
}

// One round takes a sample, stores it, classifies it, writes a dump if the gate admits one, and
// then writes the heartbeat. freeze_classify must run exactly once after each push, because it
// does the counting for the ring. Writing a dump lengthens the round, as the 100 ms pause comes on
// top of the work.
void watchdog_loop() {
  for (bool first = true;; first = false) {
    if (!first) usleep(100000);
    HeartbeatSample s;
    Counters c;
    take_sample(&s, &c);
    freeze_ring_push(&s_ring, &s);
    // Called during a pause as well, because that call empties the history.
    int kind = freeze_classify(&s_ring, s_paused, mdec_active_recently);
    if (s_paused) s_wedge_kind = 0;
    // While paused the gate isn't consulted, so an open event and its calm count stay as they
    // were.
    if (!s_paused && freeze_event_gate_admit(&s_gate, kind, app_fatal_reason() != nullptr)) {
      s_wedge_kind = kind;
      // Each admitted kind must be answered with its result, which clears the pending kind.
      freeze_event_gate_result(&s_gate, dump_write(kind, s, c));
    }
    // Comes after the dump, so the gate totals in the heartbeat already include this round.
    write_heartbeat(s, c);
  }
}

void fatal_dump_hook(const char* message) { freeze_dump_write_fatal(message); }
}  // namespace

// The returned literals go straight into the JSON. FREEZE_NONE has no name of its own and yields
// "unknown".
const char* freeze_kind_name(int kind) {
  switch (kind) {
    case FREEZE_HARD: return "hard_freeze";
    case FREEZE_REENTRY_STORM: return "reentry_storm";
    case FREEZE_SLOW_FRAMES: return "slow_frames";
    case FREEZE_FATAL: return "fatal";
    case FREEZE_SPIN: return "spin_freeze";
    default: return "unknown";
  }
}

// Leaves count alone: freeze_classify raises it, up to the ring size, or sets it to 0 on a pause.
// The write index keeps running through a pause.
void freeze_ring_push(HeartbeatRing* r, const HeartbeatSample* s) {
  r->samples[r->write_index] = *s;
  r->write_index = (r->write_index + 1) % HEARTBEAT_RING_SIZE;
}

// The order of the tests matters: the first that matches names the stall, and the later ones rely
// on the earlier ones having failed.
int freeze_classify(HeartbeatRing* r, int paused, int (*mdec_recent)(uint32_t)) {
  // Dropping the history keeps the time spent paused from looking like a freeze. A verdict then
  // needs 20 new samples.
  if (paused) {
    r->count = 0;
    return FREEZE_NONE;
  }
  int prev = r->count;
  if (r->count < HEARTBEAT_RING_SIZE) r->count++;
  // prev leaves out the newest sample, so the first verdict comes with the 20th, when there are 19
  // intervals to compare.
  if (prev < 19) return FREEZE_NONE;
  const HeartbeatSample& now = r->samples[(r->write_index - 1 + HEARTBEAT_RING_SIZE) % HEARTBEAT_RING_SIZE];
  // With write_index 5 the newest sample is in slot 4 and the older one in slot (5 - 20 + 64) % 64
  // = 49.
  const HeartbeatSample& then = r->samples[(r->write_index - 20 + HEARTBEAT_RING_SIZE) % HEARTBEAT_RING_SIZE];
  // Also catches a frame counter that went backwards, and guarantees that frames below is at least
  // 1 for the division.
  if (now.frame <= then.frame) return FREEZE_HARD;
  uint64_t frames = now.frame - then.frame;
  // A counter that was set back counts as 0, since the unsigned difference would wrap to a huge
  // number.
  uint64_t re = now.exc_reentry_blocks > then.exc_reentry_blocks ? now.exc_reentry_blocks - then.exc_reentry_blocks : 0;
  // The average per frame, rounded down. Over 100 frames, 2,000,000 blocks give 20000 and pass,
  // while 2,000,100 give 20001 and count as a storm. Tested before the frame rate, so a storm that
  // also slows the frames is reported as a storm.
  if (re / frames > 20000) return FREEZE_REENTRY_STORM;
  // Fewer than 10 frames over the 19 intervals is roughly 5 a second.
  if (frames < 10) return FREEZE_SLOW_FRAMES;
  // A spin needs every one of these values unchanged while frames go on. Movie decoding within the
  // same span rules it out; without a callback, no decoding is assumed.
  if (now.current_func == then.current_func && now.last_store_pc == then.last_store_pc &&
      now.dirty_insns == then.dirty_insns && now.pad_port_writes == then.pad_port_writes &&
      now.cdrom_reads == then.cdrom_reads && !(mdec_recent && mdec_recent((uint32_t)(frames + 1))))
    return FREEZE_SPIN;
  return FREEZE_NONE;
}

// Turns the verdicts of many samples into single events, so a stall lasting minutes asks for one
// dump and not ten a second. After a return of 1, pending_kind is set and the caller must report
// through freeze_event_gate_result.
int freeze_event_gate_admit(FreezeEventGate* g, int kind, int fatal_recorded) {
  // After a fatal stop no automatic dump is admitted and the gate stays unchanged;
  // freeze_dump_write_fatal writes the final one.
  if (fatal_recorded) return 0;
  if (kind == FREEZE_NONE) {
    // An event ends after 20 calm samples in a row, about 2 s. A stall in between starts the count
    // again, so a short let-up doesn't split one stall into two events.
    if (g->event_active && ++g->calm_samples >= 20) {
      g->calm_samples = 0;
      g->event_kind = 0;
      g->event_active = 0;
    }
    return 0;
  }
  if (kind != FREEZE_HARD && kind != FREEZE_REENTRY_STORM && kind != FREEZE_SLOW_FRAMES && kind != FREEZE_SPIN)
    return 0;
  g->calm_samples = 0;
  if (g->event_active) {
    // An open event admits only a worsening to a hard freeze. Slow frames followed by a hard
    // freeze ask again; a hard freeze followed by slow frames doesn't.
    if (!(kind == FREEZE_HARD && g->event_kind != FREEZE_HARD)) return 0;
    g->event_kind = FREEZE_HARD;
  } else {
    g->event_active = 1;
    g->event_kind = (uint32_t)kind;
  }
  // Tested after the event was opened or raised, so suppressed doesn't grow with each further
  // sample of the same stall.
  bool disabled = kind == FREEZE_HARD ? g->hard_disabled : g->other_disabled;
  if (disabled) {
    g->suppressed++;
    return 0;
  }
  g->pending_kind = (uint32_t)kind;
  return 1;
}

// Books the outcome of the dump that admit allowed. Without a pending kind it changes nothing, so
// a second call for the same dump has no effect.
void freeze_event_gate_result(FreezeEventGate* g, int ok) {
  if (!g->pending_kind) return;
  bool hard = g->pending_kind == FREEZE_HARD;
  if (ok) {
    // One good dump closes its class: hard freezes on one side, the other three kinds together on
    // the other.
    if (hard) g->hard_disabled = 1;
    else g->other_disabled = 1;
    g->automatic_dumps++;
  } else {
    g->failed_dumps++;
    uint32_t& fails = hard ? g->hard_failures : g->other_failures;
    // The third failure closes the class too, so an unwritable directory isn't tried again on
    // every sample.
    if (++fails >= 3) {
      if (hard) g->hard_disabled = 1;
      else g->other_disabled = 1;
    }
    // Ending the event at once lets the next stalled sample try again without waiting for 20 calm
    // ones.
    g->event_active = 0;
    g->event_kind = 0;
    g->calm_samples = 0;
  }
  g->pending_kind = 0;
}

// Must be called on the emulation thread, since pthread_self() picks the thread whose stack is
// sampled. Later calls return at once. A null or empty backend keeps the default name, and a long
// one is cut to 31 characters.
void app_start_freeze_watchdog(const char* backend) {
  int expected = 0;
  if (!s_started.compare_exchange_strong(expected, 1)) return;
  if (backend && backend[0]) snprintf(s_backend, sizeof s_backend, "%s", backend);
  s_main_thread = pthread_self();
  s_have_main = true;
  // The stack sampler's signal; backtrace is called once here so its first
  // use inside the handler does not have to load anything.
  s_stack_signal = SIGRTMIN + 3;
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_stack_signal;
  // System calls that the signal interrupts on the emulation thread are restarted where the system
  // supports it, instead of failing with EINTR.
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  // The handler has to be in place before the watchdog thread starts: the default action of a
  // real-time signal ends the process.
  sigaction(s_stack_signal, &sa, nullptr);
  void* warm[4];
  backtrace(warm, 4);
  freeze_dump_install_fatal();
  try {
    std::thread(watchdog_loop).detach();
  } catch (...) {
    // Creating a thread can throw. The program then goes on without the watchdog, and a later call
    // may try again.
    s_started = 0;
  }
}

void freeze_dump_install_fatal() { app_fatal_dump_hook = fatal_dump_hook; }

// The loop reads the flag once or more per round, so a pause takes effect by the next sample.
void freeze_watchdog_pause(int flag) { s_paused = flag != 0; }

// The flag is taken before anything is written, so another fatal stop raised meanwhile returns
// here and doesn't start over.
void freeze_dump_write_fatal(const char*) {
  int expected = 0;
  if (!s_fatal_dump_done.compare_exchange_strong(expected, 1)) return;
  HeartbeatSample s;
  Counters c;
  take_sample(&s, &c);
  s_wedge_kind = FREEZE_FATAL;
  dump_write(FREEZE_FATAL, s, c);
}

// Takes a fresh sample for the head of the text but doesn't store it in the ring. The ring lines
// are those the watchdog thread has pushed.
size_t freeze_heartbeat_compose(char* buffer, size_t size) {
  HeartbeatSample s;
  Counters c;
  take_sample(&s, &c);
  return compose_heartbeat(buffer, size, s, c);
}

// Returns a copy, so the caller can't change the running gate.
FreezeEventGate freeze_gate_snapshot() { return s_gate; }
