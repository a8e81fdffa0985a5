// Read speed (divisor and instant budget) and the small accessors that the
// shell, the frame hook and the DMA read log use.
#include <cstdio>
#include <cstring>

#include "platform/clock.h"

#include "cdrom/cdrom_state.h"
#include "runtime/bus/sched.h"

// This only records the request; speed_divisor stays as it is until cdrom_apply_speed_divisor
// copies it.
void cdrom_set_speed_divisor(int32_t divisor) { g_cdrom.requested_speed_divisor = divisor; }

// The requested divisor takes effect only here, at the boot-state capture,
// so the BIOS start-up always reads at normal speed.
int32_t cdrom_apply_speed_divisor() {
  g_cdrom.speed_divisor = g_cdrom.requested_speed_divisor;
  return g_cdrom.speed_divisor;
}

// The request is left alone, so a later cdrom_apply_speed_divisor replaces the value set here.
void cdrom_set_active_speed_divisor(int32_t divisor) { g_cdrom.speed_divisor = divisor; }

// The budget is held to 1 to 4096, so 0 or a negative number becomes 1.
void cdrom_set_instant_max_per_frame(int32_t n) {
  if (n < 1) n = 1;
  if (n > 4096) n = 4096;
  g_cdrom.instant_max_per_frame = n;
}

int32_t cdrom_instant_max_per_frame() { return g_cdrom.instant_max_per_frame; }

void cdrom_set_region(const char* four_letters) {
  if (!four_letters) return;
  // Four bytes are copied without a terminator, so the source must hold at least four and region
  // cannot be used as a C string.
  std::memcpy(g_cdrom.region, four_letters, 4);
}

int32_t cdrom_setloc_lba() { return g_cdrom.setloc_lba; }
int32_t cdrom_last_sector_lba() { return g_cdrom.last_sector_lba; }
bool cdrom_xa_stream_active() { return g_cdrom.xa_stream_active; }

// A read counts as streaming as soon as one of the three mode bits is set, even if no XA stream
// has started.
bool cdrom_streaming() {
  const CdromState& c = g_cdrom;
  return c.xa_stream_active ||
         (c.reading && (c.mode & (CDROM_MODE_XA_ADPCM | CDROM_MODE_WHOLE_SECTOR | CDROM_MODE_XA_FILTER)));
}

bool cdrom_data_read_active() { return g_cdrom.reading && !g_cdrom.xa_stream_active; }
uint64_t cdrom_dataready_fires() { return g_cdrom.dataready_fires; }

// ---- warm routes: recorded Setloc sequences read at their own sector rate

namespace {

struct RouteState {
  CdromWarmRoute routes[CDROM_MAX_ROUTES];
  int32_t count;
  uint8_t configured;
  uint8_t enabled;
  uint8_t armed;
  int32_t armed_lba;
  uint8_t active;
  int32_t active_route;
  int32_t next_entry;
  int32_t last_route_lba;
  uint64_t matches, mismatches, sectors, consumer_waits, consumer_wait_cycles;
};
// Zero is a valid route index, so "none" has to be -1, which zero initialisation alone would not
// give.
RouteState s_rt = [] {
  RouteState r{};
  r.armed_lba = r.active_route = r.last_route_lba = -1;
  return r;
}();

// s_burst_total counts every burst since the start. The newest sits at (total - 1) %
// CDROM_BURST_RING, so a total of 0 must be ruled out before subtracting.
CdromReadBurst s_bursts[CDROM_BURST_RING];
uint64_t s_burst_total;

bool active_index_valid() { return s_rt.active_route >= 0 && s_rt.active_route < s_rt.count; }

}  // namespace

// This drops the progress through a route but keeps the routes, the enable flag and the counters.
void cdrom_route_reset_state() {
  s_rt.armed = 0;
  s_rt.armed_lba = -1;
  s_rt.active = 0;
  s_rt.active_route = -1;
  s_rt.next_entry = 0;
  s_rt.last_route_lba = -1;
}

void cdrom_routes_clear() {
  s_rt = RouteState{};
  // The fresh record holds zeros, so the reset is needed to put the -1 markers back.
  cdrom_route_reset_state();
}

bool cdrom_route_active() { return s_rt.active != 0; }

int32_t cdrom_route_rate() { return active_index_valid() ? s_rt.routes[s_rt.active_route].rate : 32; }

void cdrom_route_note_wait(uint32_t cycles) {
  s_rt.consumer_waits++;
  s_rt.consumer_wait_cycles += cycles;
}

void cdrom_route_wait_counters(uint64_t* waits, uint64_t* cycles) {
  *waits = s_rt.consumer_waits;
  *cycles = s_rt.consumer_wait_cycles;
}

// The route count comes back either way, so a refused route shows only as an unchanged count. The
// LBAs are copied, and a successful add enables matching and discards any progress.
int32_t cdrom_warm_route_add(int32_t arm_lba, const int32_t* lbas, int32_t count, int32_t rate) {
  if (s_rt.count >= CDROM_MAX_ROUTES || count < 1 || count > CDROM_ROUTE_MAX_LBAS || arm_lba < 0 || !lbas)
    return s_rt.count;
  CdromWarmRoute& r = s_rt.routes[s_rt.count++];
  r.arm_lba = arm_lba;
  std::memcpy(r.lbas, lbas, sizeof(int32_t) * (size_t)count);
  r.route_entries = count;
  r.rate = rate < 2 ? 1 : rate > 4096 ? 4096 : rate;
  s_rt.configured = 1;
  s_rt.enabled = 1;
  cdrom_route_reset_state();
  return s_rt.count;
}

int cdrom_warm_route_enable(int on) {
  s_rt.enabled = on ? 1 : 0;
  // Switching back on therefore starts unarmed, even if a route was half followed before.
  if (!on) cdrom_route_reset_state();
  return s_rt.enabled;
}

// Take a route with arm LBA 100 and entries 200, 300. Setloc 100 arms it, 200 makes it active with
// next_entry 1, and 300 moves next_entry to 2. After that, an LBA other than 300 or an arm address
// resets the state.
void cdrom_route_note_setloc(int32_t x) {
  RouteState& s = s_rt;
  if (!s.configured || !s.enabled) return;
  // Arm addresses are tested first, so one of them restarts matching even in the middle of an
  // active route.
  for (int32_t i = 0; i < s.count; i++) {
    if (s.routes[i].arm_lba != x) continue;
    s.armed = 1;
    s.armed_lba = x;
    s.active = 0;
    s.active_route = -1;
    s.next_entry = 0;
    s.last_route_lba = x;
    return;
  }
  if (s.active) {
    // Repeating the last Setloc neither advances nor breaks the route.
    if (x == s.last_route_lba) return;
    if (active_index_valid() && s.next_entry < s.routes[s.active_route].route_entries &&
        x == s.routes[s.active_route].lbas[s.next_entry]) {
      s.last_route_lba = x;
      s.next_entry++;
    } else {
      cdrom_route_reset_state();
      s.mismatches++;
    }
    return;
  }
  if (s.armed) {
    // Arming stored only the LBA, so routes sharing an arm address are told apart here by their
    // first entry; the lowest index wins.
    for (int32_t i = 0; i < s.count; i++) {
      if (s.routes[i].arm_lba != s.armed_lba || s.routes[i].lbas[0] != x) continue;
      s.armed = 0;
      s.armed_lba = -1;
      s.active = 1;
      s.active_route = i;
      s.next_entry = 1;
      s.last_route_lba = x;
      s.matches++;
      return;
    }
    // Arming is good for one following Setloc; a wrong one disarms.
    s.armed = 0;
    s.armed_lba = -1;
    s.mismatches++;
  }
}

void cdrom_burst_note_sector() {
  if (s_rt.active) s_rt.sectors++;
  const uint32_t f = (uint32_t)host_frame_count;
  const uint64_t t = platform_clock_ms();
  CdromReadBurst* b = s_burst_total ? &s_bursts[(s_burst_total - 1) % CDROM_BURST_RING] : nullptr;
  // A gap of up to 30 frames stays in the same burst: after a sector at frame 100, one at 130
  // extends it and one at 131 opens a new one.
  if (b && b->end_frame + 30 >= f) {
    b->end_frame = f;
    b->end_ms = t;
    b->sectors++;
  } else {
    b = &s_bursts[s_burst_total % CDROM_BURST_RING];
    s_burst_total++;
    *b = CdromReadBurst{};
    b->start_frame = b->end_frame = f;
    b->start_ms = b->end_ms = t;
    b->sectors = 1;
  }
  // Rate and divisor are rewritten with every sector, so a burst shows the settings of its last
  // one. Divisor 0 marks a sector read under a route.
  b->rate = (s_rt.active && active_index_valid()) ? s_rt.routes[s_rt.active_route].rate : g_cdrom.instant_max_per_frame;
  b->divisor = s_rt.active ? 0 : g_cdrom.speed_divisor;
}

int32_t cdrom_bursts_copy(CdromReadBurst* out, int32_t n) {
  if (!out || n <= 0) return 0;
  uint64_t have = s_burst_total < CDROM_BURST_RING ? s_burst_total : CDROM_BURST_RING;
  if ((uint64_t)n < have) have = (uint64_t)n;
  // Newest first: with a total of 5 and n = 2, this copies the bursts numbered 4 and 3.
  for (uint64_t i = 0; i < have; i++) out[i] = s_bursts[(s_burst_total - 1 - i) % CDROM_BURST_RING];
  return (int32_t)have;
}

uint64_t cdrom_burst_total() { return s_burst_total; }

// The answer stays true for 30 frames after the last sector, which bridges short pauses between
// reads. An active XA stream overrides both tests.
bool cdrom_turbo_load_active() {
  if (g_cdrom.xa_stream_active) return false;
  if (g_cdrom.reading) return true;
  if (!s_burst_total) return false;
  const CdromReadBurst& b = s_bursts[(s_burst_total - 1) % CDROM_BURST_RING];
  return b.end_frame + 30 >= (uint32_t)host_frame_count;
}

int cdrom_warm_route_stats_json(char* buffer, int size) {
  if (!buffer || size <= 0) return 0;
  const RouteState& s = s_rt;
  // With no active route the first one is described instead, while active_route is printed as -1.
  const CdromWarmRoute* r = active_index_valid() ? &s.routes[s.active_route] : s.count > 0 ? &s.routes[0] : nullptr;
  // The text is a bare member list, so the caller has to add the braces.
  const int n = std::snprintf(
      buffer, (size_t)size,
      "\"configured\":%d,\"enabled\":%d,\"armed\":%d,\"active\":%d,\"routes\":%d,\"active_route\":%d,"
      "\"arm_lba\":%d,\"route_entries\":%d,\"next_entry\":%d,\"rate\":%d,\"matches\":%llu,\"mismatches\":%llu,"
      "\"sectors\":%llu,\"consumer_waits\":%llu,\"consumer_wait_cycles\":%llu",
      s.configured, s.enabled, s.armed, s.active, s.count, s.active ? s.active_route : -1, r ? r->arm_lba : -1,
      r ? r->route_entries : 0, s.next_entry, r ? r->rate : 0, (unsigned long long)s.matches,
      (unsigned long long)s.mismatches, (unsigned long long)s.sectors, (unsigned long long)s.consumer_waits,
      (unsigned long long)s.consumer_wait_cycles);
  if (n < 0) return 0;
  // snprintf returns the length it wanted, so cut-off text reports what was stored: 250 wanted in
  // a buffer of 100 gives 99.
  return n < size ? n : size - 1;
}

void cdrom_warm_route_counts(uint64_t* matches, uint64_t* mismatches, int32_t* next_entry) {
  if (matches) *matches = s_rt.matches;
  if (mismatches) *mismatches = s_rt.mismatches;
  if (next_entry) *next_entry = s_rt.next_entry;
}
