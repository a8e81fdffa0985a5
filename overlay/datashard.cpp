/*
 * Memoises calls of guest functions: entry looks for a recorded result whose arguments and input
 * bytes match the live machine and applies it, otherwise it arms a capture. While a capture is
 * armed, the bus hooks mark the bytes the call reads and writes, and the matching exit turns those
 * marks into a shard kept in memory and, when a directory is set, on disk. Everything shares one
 * static store that holds a single capture at a time and takes no lock, so calls must not overlap.
 * Events a recording cannot reproduce poison the capture, which then ends without a shard.
 */
#include "overlay/datashard.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "platform/file_io.h"
#include "runtime/bus/bus.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/page_tracking.h"
#include "runtime/bus/sched.h"
#include "runtime/config/hash.h"
#include "runtime/core/cpu_context.h"
#include "runtime/core/exceptions.h"


namespace {

// PAGES rounds up so the scratchpad gets a page of its own: (0x800400 + 4095) >> 12 is 0x801, with
// RAM in pages 0 to 0x7FF and the scratchpad in page 0x800.
enum : uint32_t { BUCKETS = 64, LOADED_KEYS_MAX = 256, PAGES = (DSS_SPACE + 4095) >> 12, CHARGE_CHUNK = 2048 };

struct Stats {
  uint64_t enters, replays, captures_armed, captures_ok, captures_poisoned, verify_fail, bytes_replayed,
      cyc_credited;
  uint32_t shards, last_key, last_poison_key;
  uint32_t poison_mmio, poison_dma, poison_thread, poison_budget, poison_stale;
};

// The recording in progress. The byte vectors are indexed by shard offset and stay empty until a
// capture is first armed; a first_values entry is meaningful only where read_flags is set.
struct Capture {
  int poisoned;
  CpuContext* cpu;
  uint32_t key, sp, ra, args[4];
  uint64_t start_cycles;
  std::vector<uint8_t> read_flags, write_flags, first_values;
  uint8_t page_touched[PAGES];
  std::vector<uint32_t> pages;
  uint32_t tracked_bytes;
};

struct Store {
  int enabled = 0;
  std::string dir;
  std::vector<std::unique_ptr<Datashard>> buckets[BUCKETS];  // newest last
  // A key listed here skips the directory scan on later entries, even when no file was found for
  // it.
  std::vector<uint32_t> loaded_keys;
  Stats stats{};
  Capture cap{};
};
Store s_ds;

// Only the first cause counts: a capture spoiled by I/O and then by DMA adds one to poison_mmio
// and nothing to poison_dma. The capture stays armed, so the matching exit still has to end it.
void poison(uint32_t* counter) {
  if (!datashard_capture_armed || s_ds.cap.poisoned) return;
  s_ds.cap.poisoned = 1;
  s_ds.stats.captures_poisoned++;
  s_ds.stats.last_poison_key = s_ds.cap.key;
  (*counter)++;
}

// The shard offset of a bus address: 1 when tracked, 0 when ignored (ROM);
// I/O and expansion poison the capture.
int shard_offset(uint32_t addr, uint32_t* off) {
  // Dropping the top three bits folds the cached and uncached segments together. The RAM mask then
  // folds mirrors, so with a mask of 0x1FFFFF both 0x80200010 and 0xA0000010 give offset 0x10.
  uint32_t p = addr & 0x1FFFFFFFu;
  if (p <= 0x7FFFFFu) {
    *off = p & g_mem.ram_mask;
    return 1;
  }
  // The scratchpad follows RAM in shard space: 0x1F800010 becomes 0x800010.
  if ((addr & 0x1FFFFC00u) == 0x1F800000u) {
    *off = p - 0x1F000000u;
    return 1;
  }
  if (p <= 0x1FBFFFFFu) poison(&s_ds.stats.poison_mmio);
  return 0;
}

// Reads memory directly instead of through the bus, so checking or saving bytes never marks them
// in a capture.
uint8_t live_byte(uint32_t off) {
  return off >= 0x800000u ? g_mem.scratchpad[(off - 0x800000u) & (SCRATCHPAD_SIZE - 1)] : g_mem.ram[off];
}

void touch_page(uint32_t off) {
  uint32_t page = off >> 12;
  if (!s_ds.cap.page_touched[page]) {
    s_ds.cap.page_touched[page] = 1;
    s_ds.cap.pages.push_back(page);
  }
}

// false when the budget is spent (the capture is poisoned).
bool count_tracked() {
  // Counts marks, so a byte that is read and later written counts twice. Exactly DSS_TRACK_BUDGET
  // marks are still accepted.
  if (++s_ds.cap.tracked_bytes > DSS_TRACK_BUDGET) {
    poison(&s_ds.stats.poison_budget);
    return false;
  }
  return true;
}

// Clears only the pages the capture touched, since wiping the full flag arrays for each capture
// would cost megabytes of writes. first_values needs no clearing because its stale entries are
// unreachable once read_flags is zero.
void clear_touched() {
  Capture& c = s_ds.cap;
  for (uint32_t page : c.pages) {
    // The last page is short: from 0x800000 only 0x400 bytes remain in the vectors.
    uint32_t lo = page << 12, n = std::min<uint32_t>(4096, DSS_SPACE - lo);
    memset(c.read_flags.data() + lo, 0, n);
    memset(c.write_flags.data() + lo, 0, n);
    c.page_touched[page] = 0;
  }
  c.pages.clear();
  c.tracked_bytes = 0;
  c.poisoned = 0;
}

// Maximal runs of flagged bytes over the touched pages, ascending.
void build_ranges(const std::vector<uint8_t>& flags, std::vector<DssRange>* ranges) {
  // Pages were recorded in order of first touch; sorting a copy gives ascending ranges and lets
  // runs join across page borders.
  std::vector<uint32_t> pages = s_ds.cap.pages;
  std::sort(pages.begin(), pages.end());
  DssRange cur{0, 0};
  bool open = false;
  uint32_t prev_page = 0;
  for (uint32_t page : pages) {
    // A skipped page holds no flags, so an open run must end here. Between neighbours it
    // continues: flags at 0xFFE to 0x1001 give the single range {0xFFE, 4}.
    if (open && page != prev_page + 1) {
      ranges->push_back(cur);
      open = false;
    }
    uint32_t lo = page << 12, hi = std::min<uint32_t>(lo + 4096, DSS_SPACE);
    for (uint32_t o = lo; o < hi; o++) {
      if (flags[o]) {
        if (!open) cur = DssRange{o, 0}, open = true;
        cur.length++;
      } else if (open) {
        ranges->push_back(cur);
        open = false;
      }
    }
    prev_page = page;
  }
  if (open) ranges->push_back(cur);
}

void put32(std::vector<uint8_t>* out, uint32_t v) {
  for (int i = 0; i < 4; i++) out->push_back((uint8_t)(v >> (8 * i)));
}
// The cast on the top byte keeps a value of 0x80 or more from being shifted into the sign bit of
// an int.
uint32_t get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

// Ranges of one side: inside the space, non-empty, and adding up to size.
bool ranges_ok(const std::vector<DssRange>& ranges, uint32_t size) {
  // The 64-bit sums keep a huge offset or length from wrapping around and passing the checks.
  uint64_t total = 0;
  for (const DssRange& r : ranges) {
    if (r.length == 0 || (uint64_t)r.offset + r.length > DSS_SPACE) return false;
    total += r.length;
  }
  return total == size;
}

// The bucket index must match the one datashard_enter computes. Key 0x80012344 shifted right by 2
// and masked with 63 lands in bucket 17.
void push_shard(std::unique_ptr<Datashard> shard) {
  uint32_t b = (shard->key >> 2) & (BUCKETS - 1);
  s_ds.buckets[b].push_back(std::move(shard));
  s_ds.stats.shards++;
}

void load_key_files(uint32_t key) {
  if (s_ds.dir.empty()) return;
  DIR* d = opendir(s_ds.dir.c_str());
  if (!d) return;
  char prefix[16];
  snprintf(prefix, sizeof prefix, "%08X_", key);
  while (dirent* e = readdir(d)) {
    size_t n = strlen(e->d_name);
    // The prefix takes 9 characters and the extension 4, hence the minimum of 13. Files that
    // cannot be read or parsed are skipped, and the scan goes on.
    if (strncmp(e->d_name, prefix, 9) != 0 || n < 13 || strcmp(e->d_name + n - 4, ".dss") != 0) continue;
    std::vector<uint8_t> bytes;
    if (!platform_read_file((s_ds.dir + "/" + e->d_name).c_str(), &bytes, nullptr, 0)) continue;
    auto shard = std::make_unique<Datashard>();
    if (datashard_parse(bytes.data(), bytes.size(), key, shard.get(), nullptr, 0)) push_shard(std::move(shard));
  }
  closedir(d);
}

// input_bytes holds the ranges back to back, so pos advances by each range's length. A shard
// without inputs holds whenever its arguments match.
bool inputs_hold(const Datashard& s) {
  size_t pos = 0;
  for (const DssRange& r : s.input_ranges) {
    for (uint32_t i = 0; i < r.length; i++)
      if (live_byte(r.offset + i) != s.input_bytes[pos + i]) return false;
    pos += r.length;
  }
  return true;
}

// The index layout must mirror the one built in datashard_exit. r16-r23 and r28-r31 are left
// alone, as the MIPS calling convention has a function hand the saved registers back unchanged.
void restore_regs(CpuContext* cpu, const uint32_t* regs) {
  for (int r = 1; r <= 15; r++) cpu->gpr[r] = regs[r - 1];
  cpu->gpr[24] = regs[15];
  cpu->gpr[25] = regs[16];
  cpu->hi = regs[17];
  cpu->lo = regs[18];
}

// Applies the recorded effects in the order memory, registers, time. It runs only while no capture
// is armed, so these writes do not end up in a recording.
void replay(CpuContext* cpu, Datashard& s) {
  s.replays++;
  s_ds.stats.replays++;
  size_t pos = 0;
  for (const DssRange& r : s.output_ranges) {
    for (uint32_t i = 0; i < r.length; i++) {
      uint32_t off = r.offset + i;
      uint32_t addr = off >= 0x800000u ? 0x1F800000u + (off - 0x800000u) : 0x80000000u + off;
      bus_write8(addr, s.output_bytes[pos + i]);
    }
    if (r.offset < 0x800000u) bus_note_ram_write(0x80000000u | r.offset, r.length);
    pos += r.length;
  }
  restore_regs(cpu, s.regs);
  s_ds.stats.bytes_replayed += s.output_bytes.size();
  uint32_t ret = cpu->gpr[31];
  // Charging in chunks gives interrupts a chance to be taken along the way, as they would during a
  // real run: 5000 cycles go as 2048, 2048 and 904, with a check after each.
  for (uint64_t left = s.cycles; left > 0;) {
    uint32_t n = left > CHARGE_CHUNK ? CHARGE_CHUNK : (uint32_t)left;
    sched_add_cycles(n);
    exc_irq_check(cpu, ret);
    left -= n;
  }
  s_ds.stats.cyc_credited += s.cycles;
  cpu->pc = ret;
}

// Returns false when the tracking arrays, about 25 MB in total, cannot be allocated; the guest
// call then simply runs unrecorded.
bool arm_capture(CpuContext* cpu, uint32_t key) {
  Capture& c = s_ds.cap;
  if (c.read_flags.empty()) {
    try {
      c.read_flags.assign(DSS_SPACE, 0);
      c.write_flags.assign(DSS_SPACE, 0);
      c.first_values.assign(DSS_SPACE, 0);
    } catch (const std::bad_alloc&) {
      // All three are emptied because read_flags alone decides whether a later attempt allocates
      // again.
      c.read_flags.clear();
      c.write_flags.clear();
      c.first_values.clear();
      return false;
    }
  }
  clear_touched();
  c.cpu = cpu;
  c.key = key;
  c.sp = cpu->gpr[29];
  c.ra = cpu->gpr[31];
  for (int i = 0; i < 4; i++) c.args[i] = cpu->gpr[4 + i];
  c.start_cycles = sched_now();
  // Set once the key, registers and start time are in place, since the hooks begin recording as
  // soon as this is nonzero.
  datashard_capture_armed = 1;
  s_ds.stats.captures_armed++;
  return true;
}

// The name must keep the key prefix and extension that load_key_files looks for. Capturing the
// same key with the same input checksum replaces the earlier file.
void write_shard_file(const Datashard& s) {
  if (s_ds.dir.empty()) return;
  char name[1200];
  snprintf(name, sizeof name, "%s/%08X_%08X.dss", s_ds.dir.c_str(), s.key, s.input_crc);
  std::vector<uint8_t> bytes;
  datashard_serialize(s, &bytes);
  platform_replace_file(name, bytes.data(), bytes.size(), nullptr, 0);
}

}  // namespace

int datashard_parse(const uint8_t* data, size_t len, uint32_t expect_key, Datashard* out, char* why,
                    size_t why_size) {
  auto refuse = [&](const char* reason) {
    if (why && why_size) snprintf(why, why_size, "%s", reason);
    return 0;
  };
  // The fixed header is eight words, four arguments and 19 registers: 32 + 16 + 76 = 124 bytes, so
  // the reads below stay inside it.
  if (!data || len < DSS_HEADER_SIZE) return refuse("truncated header");
  if (get32(data) != DSS_MAGIC) return refuse("not a datashard file");
  if (get32(data + 4) != expect_key) return refuse("another function's shard");
  uint32_t in_count = get32(data + 16), out_count = get32(data + 20);
  uint32_t in_size = get32(data + 24), out_size = get32(data + 28);
  if (in_size > DSS_SPACE || out_size > DSS_SPACE || in_count > DSS_SPACE || out_count > DSS_SPACE)
    return refuse("sizes beyond the tracked space");
  // Counts and sizes are bounded above and the sum is 64-bit, so it cannot overflow. An exact
  // match with len is what lets the loops below read without further bounds checks.
  uint64_t need = (uint64_t)DSS_HEADER_SIZE + 8ull * in_count + in_size + 8ull * out_count + out_size;
  if (len < need) return refuse("truncated");
  if (len > need) return refuse("trailing bytes");
  // A replay charges the recorded cycles in small steps: a count no capture
  // reaches (2^32 and up, two minutes of guest time) would hang the guest.
  if (get32(data + 12) != 0) return refuse("more cycles than any capture");
  Datashard s{};
  s.key = expect_key;
  s.cycles = (uint64_t)get32(data + 8) | (uint64_t)get32(data + 12) << 32;
  for (int i = 0; i < 4; i++) s.args[i] = get32(data + 32 + 4 * i);
  for (int i = 0; i < 19; i++) s.regs[i] = get32(data + 48 + 4 * i);
  const uint8_t* p = data + DSS_HEADER_SIZE;
  for (uint32_t i = 0; i < in_count; i++, p += 8) s.input_ranges.push_back({get32(p), get32(p + 4)});
  s.input_bytes.assign(p, p + in_size);
  p += in_size;
  for (uint32_t i = 0; i < out_count; i++, p += 8) s.output_ranges.push_back({get32(p), get32(p + 4)});
  s.output_bytes.assign(p, p + out_size);
  if (!ranges_ok(s.input_ranges, in_size) || !ranges_ok(s.output_ranges, out_size))
    return refuse("ranges outside the tracked space or not matching the sizes");
  // The checksum is not stored in the file, so it is derived from the input bytes. The result is
  // moved to the caller only now, after the last check.
  s.input_crc = crc32(s.input_bytes.data(), s.input_bytes.size());
  *out = std::move(s);
  return 1;
}

// Writes little-endian words in exactly the order datashard_parse expects. The replay count and
// the input checksum are left out.
void datashard_serialize(const Datashard& s, std::vector<uint8_t>* out) {
  out->clear();
  put32(out, DSS_MAGIC);
  put32(out, s.key);
  put32(out, (uint32_t)s.cycles);
  put32(out, (uint32_t)(s.cycles >> 32));
  put32(out, (uint32_t)s.input_ranges.size());
  put32(out, (uint32_t)s.output_ranges.size());
  put32(out, (uint32_t)s.input_bytes.size());
  put32(out, (uint32_t)s.output_bytes.size());
  for (uint32_t a : s.args) put32(out, a);
  for (uint32_t r : s.regs) put32(out, r);
  for (const DssRange& r : s.input_ranges) put32(out, r.offset), put32(out, r.length);
  out->insert(out->end(), s.input_bytes.begin(), s.input_bytes.end());
  for (const DssRange& r : s.output_ranges) put32(out, r.offset), put32(out, r.length);
  out->insert(out->end(), s.output_bytes.begin(), s.output_bytes.end());
}

// Must run before any untracked change to the byte, because the value seen at the first read is
// taken as the call's input.
void datashard_note_read(uint32_t addr, int size) {
  Capture& c = s_ds.cap;
  if (!datashard_capture_armed || c.poisoned) return;
  uint32_t off;
  if (!shard_offset(addr, &off)) return;
  for (int i = 0; i < size; i++, off++) {
    // A byte the call has already written is its own result, not an input. After a 2-byte write, a
    // 4-byte read at the same address adds only the upper two bytes.
    if (off >= DSS_SPACE || c.write_flags[off] || c.read_flags[off]) continue;
    c.read_flags[off] = 1;
    c.first_values[off] = live_byte(off);
    touch_page(off);
    if (!count_tracked()) return;
  }
}

// Records only which bytes changed; their values are collected at exit, so repeated writes to one
// byte cost a single mark.
void datashard_note_write(uint32_t addr, int size) {
  Capture& c = s_ds.cap;
  if (!datashard_capture_armed || c.poisoned) return;
  uint32_t off;
  if (!shard_offset(addr, &off)) return;
  for (int i = 0; i < size; i++, off++) {
    if (off >= DSS_SPACE || c.write_flags[off]) continue;
    c.write_flags[off] = 1;
    touch_page(off);
    if (!count_tracked()) return;
  }
}

// DMA changes memory without passing through the read and write hooks, so the marks would no
// longer describe the call.
void datashard_poison_dma() { poison(&s_ds.stats.poison_dma); }
void datashard_poison_thread_switch() { poison(&s_ds.stats.poison_thread); }
void datashard_poison_mmio() { poison(&s_ds.stats.poison_mmio); }

// With a null argument the directory stays empty, which turns off both loading and saving while
// shards in memory keep working.
void datashard_init_dir(const char* cache_root, const char* game_token) {
  s_ds.dir.clear();
  if (!cache_root || !game_token) return;
  char dir[1024];
  snprintf(dir, sizeof dir, "%s/%s/datashards", cache_root, game_token);
  // Component by component; short prefixes such as "/" are never created.
  for (char* p = dir + 1; *p; p++) {
    if (*p != '/') continue;
    *p = '\0';
    // The result is ignored, as the directory usually exists already. For "/data/c" and "g" the
    // loop makes /data, /data/c and /data/c/g.
    if (strlen(dir) > 2) mkdir(dir, 0755);
    *p = '/';
  }
  // The last component has no slash after it, so the loop never reaches it.
  mkdir(dir, 0755);
  s_ds.dir = dir;
}

void datashard_set_enabled(int flag) { s_ds.enabled = flag != 0; }

// On 0 the caller must run the function and call datashard_exit when it returns; on 1 the effects
// are already applied. Nothing is replayed while a capture is armed, because the input check
// bypasses the read hooks and the outer shard would miss those inputs.
int datashard_enter(CpuContext* cpu, uint32_t key) {
  if (!s_ds.enabled) return 0;
  s_ds.stats.enters++;
  s_ds.stats.last_key = key;
  if (datashard_capture_armed) {
    // A call nested inside the captured one belongs to the capture.
    if (key != s_ds.cap.key && cpu == s_ds.cap.cpu) return 0;
    // Re-entering the captured function, or entering from another CPU context, spoils the
    // recording. It remains armed until the exit that matches it.
    poison(&s_ds.stats.poison_stale);
    return 0;
  }
  if (std::find(s_ds.loaded_keys.begin(), s_ds.loaded_keys.end(), key) == s_ds.loaded_keys.end()) {
    // Past 256 keys the list keeps its oldest entries and a key's files are
    // loaded once through the bucket check below.
    bool known = false;
    for (auto& s : s_ds.buckets[(key >> 2) & (BUCKETS - 1)]) known = known || s->key == key;
    if (s_ds.loaded_keys.size() < LOADED_KEYS_MAX) s_ds.loaded_keys.push_back(key);
    if (!known) load_key_files(key);
  }
  auto& bucket = s_ds.buckets[(key >> 2) & (BUCKETS - 1)];
  // Searches from the newest shard back. One key may have several shards with equal arguments but
  // different memory inputs, so a failed check moves on to the next.
  for (auto it = bucket.rbegin(); it != bucket.rend(); ++it) {
    Datashard& s = **it;
    // gpr[4] to gpr[7] are the argument registers. A mismatch here is not counted as verify_fail,
    // which covers only memory inputs that changed.
    if (s.key != key || memcmp(s.args, &cpu->gpr[4], sizeof s.args) != 0) continue;
    if (inputs_hold(s)) {
      replay(cpu, s);
      return 1;
    }
    s_ds.stats.verify_fail++;
  }
  arm_capture(cpu, key);
  return 0;
}

// Called for returns in general; those that do not belong to the capture fall through without
// effect.
void datashard_exit(CpuContext* cpu) {
  Capture& c = s_ds.cap;
  // The stack pointer and return address must equal those at entry, which tells the captured
  // call's return from that of a function nested in it.
  if (!datashard_capture_armed || cpu != c.cpu || cpu->gpr[29] != c.sp || cpu->gpr[31] != c.ra) return;
  datashard_capture_armed = 0;
  if (!c.poisoned) {
    auto s = std::make_unique<Datashard>();
    s->key = c.key;
    memcpy(s->args, c.args, sizeof s->args);
    build_ranges(c.read_flags, &s->input_ranges);
    // Inputs take the values seen at first read, since live memory may have been overwritten
    // during the call.
    for (const DssRange& r : s->input_ranges)
      s->input_bytes.insert(s->input_bytes.end(), c.first_values.begin() + r.offset,
                            c.first_values.begin() + r.offset + r.length);
    build_ranges(c.write_flags, &s->output_ranges);
    // Outputs take the values memory holds now. A byte that was read and then written appears on
    // both sides, old value in the inputs and new one in the outputs.
    for (const DssRange& r : s->output_ranges)
      for (uint32_t i = 0; i < r.length; i++) s->output_bytes.push_back(live_byte(r.offset + i));
    s->input_crc = crc32(s->input_bytes.data(), s->input_bytes.size());
    uint32_t regs[19];
    for (int r = 1; r <= 15; r++) regs[r - 1] = cpu->gpr[r];
    regs[15] = cpu->gpr[24];
    regs[16] = cpu->gpr[25];
    regs[17] = cpu->hi;
    regs[18] = cpu->lo;
    memcpy(s->regs, regs, sizeof regs);
    // Includes the time of nested calls, since they ran inside the capture.
    s->cycles = sched_now() - c.start_cycles;
    s_ds.stats.captures_ok++;
    write_shard_file(*s);
    push_shard(std::move(s));
  }
  // Also runs for a poisoned capture, so the next one starts with clean flags.
  clear_touched();
}

// Emits the members without enclosing braces, so the caller has to supply them. Output that does
// not fit is cut off at size.
void datashard_stats_json(char* buffer, size_t size) {
  const Stats& s = s_ds.stats;
  snprintf(buffer, size,
           "\"enabled\":%d,\"enters\":%llu,\"replays\":%llu,\"captures_armed\":%llu,\"captures_ok\":%llu,"
           "\"captures_poisoned\":%llu,\"verify_fail\":%llu,\"shards\":%u,\"bytes_replayed\":%llu,"
           "\"cyc_credited\":%llu,\"recording\":%d,\"last_key\":\"0x%08X\",\"last_poison_key\":\"0x%08X\","
           "\"poison_mmio\":%u,\"poison_dma\":%u,\"poison_thread\":%u,\"poison_budget\":%u,\"poison_stale\":%u",
           s_ds.enabled, (unsigned long long)s.enters, (unsigned long long)s.replays,
           (unsigned long long)s.captures_armed, (unsigned long long)s.captures_ok,
           (unsigned long long)s.captures_poisoned, (unsigned long long)s.verify_fail, s.shards,
           (unsigned long long)s.bytes_replayed, (unsigned long long)s.cyc_credited, datashard_capture_armed,
           s.last_key, s.last_poison_key, s.poison_mmio, s.poison_dma, s.poison_thread, s.poison_budget,
           s.poison_stale);
}

// Disarms first so the hooks ignore the state being torn down. The tracking arrays stay allocated
// for reuse; only their touched pages are cleared.
void datashard_reset() {
  datashard_capture_armed = 0;
  s_ds.enabled = 0;
  s_ds.dir.clear();
  for (auto& b : s_ds.buckets) b.clear();
  s_ds.loaded_keys.clear();
  s_ds.stats = Stats{};
  if (!s_ds.cap.read_flags.empty()) clear_touched();
  s_ds.cap.cpu = nullptr;
  s_ds.cap.key = 0;
}
