// Per-frame debug records: the frame history, the display ring of VRAM
// copies, the state fingerprints, the recorder of RAM reads during one frame,
// the published CPU context, the capture mark and the wide-picture writer.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/host_hooks.h"
#include "debug/dbg.h"
#include "debug/dbg_frames.h"
#include "debug/dbg_hooks.h"
#include "debug/dbg_rings.h"
#include "enhance/widescreen.h"
#include "gpu/gl/gl.h"
#include "gpu/gpu.h"
#include "gpu/gpu_backend.h"
#include "gpu/gpu_debug_records.h"
#include "platform/env.h"
#include "present/present_stats.h"
#include "platform/log.h"
#include "runtime/bus/io.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/sched.h"

// ------------------------------------------------------ published CPU context

namespace {
// Borrowed, not owned. While it is null, dbg_frame_end records neither history nor display copies.
CpuContext* s_cpu = nullptr;
}

void dbg_set_cpu_context(CpuContext* cpu) {
  s_cpu = cpu;
  dbg_gcp_start();
}
CpuContext* dbg_published_cpu() { return s_cpu; }

// ------------------------------------------------------------ frame history

namespace {
// Allocated zeroed: an empty last_func marks a record that was never filled, and the JSON writer
// relies on that.
FrameRecord* s_history = nullptr;
DbgSerialSource s_serial_source = nullptr;
DbgSnapSlot s_snap[4];

}  // namespace

DbgSnapSlot* dbg_snapshot_slots() { return s_snap; }
void dbg_set_serial_source(DbgSerialSource fn) { s_serial_source = fn; }

int dbg_frame_buffers_alloc() {
  if (!s_history) s_history = (FrameRecord*)calloc(DBG_FRAME_HISTORY, sizeof(FrameRecord));
  return s_history != nullptr;
}

const FrameRecord* dbg_frame_history() { return s_history; }

// ------------------------------------------------------------- display ring

namespace {
// One captured frame. vram points to this slot's share of s_disp_block, so it is not freed on its
// own, and geo and vram count only while valid is set.
struct DisplaySlot {
  uint32_t frame;
  uint8_t valid;
  DisplayGeometry geo;
  uint16_t* vram;
};
DisplaySlot s_disp[DBG_DISPLAY_RING];
uint16_t* s_disp_block = nullptr;
int s_display_ring_env = -1;

int display_ring_enabled() { return env_default_on("PSX_DISPLAY_RING", &s_display_ring_env); }
}  // namespace

int dbg_display_ring_started() { return s_disp_block != nullptr; }

// The returned vram points into the ring itself, so its content is replaced when a later frame
// takes the same slot.
int dbg_display_ring_entry(uint32_t frame, DisplayGeometry* geo, const uint16_t** vram) {
  if (!s_disp_block) return 0;
  // Under OpenGL with the render thread the copy is filled there, queued at
  // the frame's end: what was queued is done before anyone reads it.
  gl_sync_render_thread("display_ring");
  // The mask works because the ring size is a power of two. Frames 66 and 130 both map to slot 2,
  // so the stored frame number must match as well.
  const DisplaySlot& s = s_disp[frame & (DBG_DISPLAY_RING - 1)];
  if (!s.valid || s.frame != frame) return 0;
  if (geo) *geo = s.geo;
  if (vram) *vram = s.vram;
  return 1;
}

void dbg_display_ring_range(int* valid, uint32_t* oldest, uint32_t* newest) {
  int n = 0;
  uint32_t lo = 0, hi = 0;
  // Before the first capture there is no block, the loop does not run and all three results are 0.
  // The slots are in ring order, not frame order, so the whole ring is scanned.
  for (uint32_t i = 0; s_disp_block && i < DBG_DISPLAY_RING; i++) {
    if (!s_disp[i].valid) continue;
    if (!n || s_disp[i].frame < lo) lo = s_disp[i].frame;
    if (!n || s_disp[i].frame > hi) hi = s_disp[i].frame;
    n++;
  }
  if (valid) *valid = n;
  if (oldest) *oldest = lo;
  if (newest) *newest = hi;
}

void dbg_display_ring_forget_env() { env_forget(&s_display_ring_env); }

// -------------------------------------------------------------- fingerprints

namespace {
const uint64_t kFnvStart = 0x14650FB0739D0383ull;
FingerprintRecord s_fp[DBG_FINGERPRINTS];
uint32_t s_fp_next = 0;
uint64_t s_fp_total = 0;
int s_fp_reset_on_load = 0;
// The start values here and in fingerprint_reset have to stay the same, so that a reset gives the
// state of a fresh start: wr, pc, mmio and sp begin at kFnvStart, the others at 0.
struct Accumulators {
  uint64_t wr, pc, wc, ws, mmio, mc, sp, sc, qc;
} s_acc = {kFnvStart, kFnvStart, 0, 0, kFnvStart, 0, kFnvStart, 0, 0};

void fingerprint_reset() {
  s_acc = {kFnvStart, kFnvStart, 0, 0, kFnvStart, 0, kFnvStart, 0, 0};
  memset(s_fp, 0, sizeof s_fp);
  s_fp_next = 0;
  s_fp_total = 0;
}
}  // namespace

// Counts past the ring size, unlike the write index. While it is below DBG_FINGERPRINTS, just the
// first total records hold data; after that the oldest one is at the next write index.
uint64_t dbg_fingerprint_total() { return s_fp_total; }
uint32_t dbg_fingerprint_next() { return s_fp_next; }
const FingerprintRecord* dbg_fingerprints() { return s_fp; }
void dbg_fingerprint_arm_reset_on_load() { s_fp_reset_on_load = 1; }

// One-shot: the arm flag is cleared first, so a second call without arming again keeps the
// records.
void dbg_fingerprint_reset_if_armed() {
  if (!s_fp_reset_on_load) return;
  s_fp_reset_on_load = 0;
  fingerprint_reset();
}

// -------------------------------------------------------- frame read recorder

namespace {
FrameReadRecord* s_reads = nullptr;
uint32_t s_read_count = 0, s_read_overflow = 0;
int64_t s_read_frame = -1;
uint32_t s_watch_lo = 0, s_watch_hi = 0;
int s_watch_active = 0;
}  // namespace

// Tells only that a watch range is set. Whether the current frame is the armed one is checked in
// dbg_record_frame_read.
int dbg_record_frame_active() { return s_watch_active; }

// Keeps a read when the address is in [lo, hi) and the host frame is the armed one. With lo 0x100
// and hi 0x104, a read at 0x100 is kept and one at 0x104 is not.
void dbg_record_frame_read(uint32_t address, uint32_t value) {
  if (!s_watch_active || address < s_watch_lo || address >= s_watch_hi) return;
  if (s_read_frame < 0 || (uint64_t)s_read_frame != host_frame_count) return;
  if (!s_reads) s_reads = (FrameReadRecord*)calloc(DBG_FRAME_READS_MAX, sizeof(FrameReadRecord));
  // A failed allocation and a full buffer both end up in the overflow count, so a reader can tell
  // that reads are missing.
  if (!s_reads || s_read_count >= DBG_FRAME_READS_MAX) {
    s_read_overflow++;
    return;
  }
  // Kind 4 is "ramr" in dbg_frame_read_kind_name; pc and ra are left at 0.
  s_reads[s_read_count++] = {4, address, value, 0, 0, sched_now()};
}

// The buffer is kept for reuse and only the counts are cleared. The watch range is separate and
// has to be set too before anything is recorded.
void dbg_record_frame_arm(int64_t frame) {
  s_read_count = 0;
  s_read_overflow = 0;
  s_read_frame = frame < 0 ? -1 : frame;
}

void dbg_read_watch_set(uint32_t lo, uint32_t hi) {
  s_watch_lo = lo;
  s_watch_hi = hi;
  // An empty or reversed range turns the watch off.
  s_watch_active = lo < hi;
}

int64_t dbg_record_frame_armed() { return s_read_frame; }
uint32_t dbg_frame_reads(const FrameReadRecord** records, uint32_t* overflow) {
  if (records) *records = s_reads;
  if (overflow) *overflow = s_read_overflow;
  return s_reads ? s_read_count : 0;
}

const char* dbg_frame_read_kind_name(uint32_t kind) {
  static const char* const names[] = {"ramw", "spw", "mmiow", "mmior", "ramr"};
  return kind < 5 ? names[kind] : "?";
}

// ------------------------------------------------------------------ frame end

namespace {
int s_fmv_quiet = 0;
int s_fmv_quiet_env = -1;
int s_marked = 0;

// The caller has checked that s_history and s_cpu are not null. Frame 36000 reuses the record of
// frame 0.
void record_history(uint64_t frame) {
  FrameRecord& r = s_history[frame % DBG_FRAME_HISTORY];
  memset(&r, 0, sizeof r);
  r.frame = (uint32_t)frame;
  r.verify = -1;
  r.diff_count = 0;
  memcpy(r.gpr, s_cpu->gpr, sizeof r.gpr);
  r.hi = s_cpu->hi;
  r.lo = s_cpu->lo;
  r.sr = s_cpu->cop0[12];
  r.cause = s_cpu->cop0[13];
  r.epc = s_cpu->cop0[14];
  r.i_stat = g_irq.i_stat;
  r.i_mask = g_irq.i_mask;
  DisplayGeometry g;
  gpu_get_display_geometry(&g);
  r.disp_x = (uint16_t)g.display_x;
  r.disp_y = (uint16_t)g.display_y;
  r.disp_w = (uint16_t)g.width;
  r.disp_h = (uint16_t)g.height;
  r.display_disabled = (uint8_t)(g.disabled != 0);
  if (s_serial_source) s_serial_source(&r.pad, &r.sio_stat, &r.sio_ctrl);
  r.dispatch_count = 0;
  r.total_dispatches = frame;
  // Must not be empty: dbg_frame_history_json skips records whose last_func is.
  snprintf(r.last_func, sizeof r.last_func, "%s", "(no tracking)");
  // The peek windows are read without device side effects.
  for (int i = 0; i < 4; i++) {
    // Address 0 stands for an unused window, so a slot set to address 0 is not sampled and its
    // bytes stay zero.
    r.snap_addr[i] = s_snap[i].active ? s_snap[i].addr : 0;
    for (uint32_t k = 0; r.snap_addr[i] && k < sizeof r.snap_bytes[i]; k++)
      r.snap_bytes[i][k] = bus_peek8(r.snap_addr[i] + k);
  }
}

void capture_display(uint64_t frame) {
  if (!s_disp_block) {
    // One VRAM copy is 1024 x 512 pixels of 2 bytes, or 1 MiB, so the ring takes 64 MiB. It is
    // therefore allocated at the first capture, and a failed attempt is repeated at the next
    // frame.
    s_disp_block = (uint16_t*)malloc((size_t)DBG_DISPLAY_RING * 1024 * 512 * 2);
    if (!s_disp_block) return;
    for (uint32_t i = 0; i < DBG_DISPLAY_RING; i++) {
      s_disp[i].valid = 0;
      s_disp[i].vram = s_disp_block + (size_t)i * 1024 * 512;
    }
  }
  DisplaySlot& s = s_disp[frame & (DBG_DISPLAY_RING - 1)];
  // Cleared before the early return, so that a frame with no display does not leave the slot's
  // older frame looking current.
  s.valid = 0;
  DisplayGeometry g;
  gpu_get_display_geometry(&g);
  if (g.disabled || g.width <= 0 || g.height <= 0) return;
  gpu_timeline_record(GPU_TIMELINE_DISP_CAPTURE, 0, ((uint32_t)g.display_y << 16) | (uint32_t)g.display_x);
  s.geo = g;
  // Under OpenGL the back end's VRAM is the picture: the CPU side holds only
  // what was last read back. A 24-bit display, or a back end that takes no
  // read-back, gives the CPU copy.
  if (g.depth24 || !gl_queue_fbo_peek(0, 0, 1024, 512, s.vram)) memcpy(s.vram, gpu_vram_base(), 1024 * 512 * 2);
  s.frame = (uint32_t)frame;
  // Set even though a queued copy may still be running; dbg_display_ring_entry waits for the
  // render thread before it hands the pixels out.
  s.valid = 1;
}
}  // namespace

// Returns the state now in effect, which may be 0 although on was passed, since the environment
// setting can refuse it. Switching off does not consult the setting.
int dbg_set_fmv_quiet(int on) {
  s_fmv_quiet = on && env_default_on("PSX_DEBUG_FMV_QUIET", &s_fmv_quiet_env);
  return s_fmv_quiet;
}

uint64_t dbg_frame_end() {
  // Quiet mode still advances the frame count but records nothing, so the history and the
  // fingerprints have gaps for these frames.
  if (s_fmv_quiet) return ++host_frame_count;
  uint64_t frame = host_frame_count;
  if (s_history && s_cpu) {
    record_history(frame);
    // A capture mark stops the ring, which keeps the frames before the mark from being
    // overwritten.
    if (display_ring_enabled() && !s_marked) capture_display(frame);
  }
  // The history and display records carry the count before this step and the fingerprint the count
  // after it: the same frame end gives history record 99 and fingerprint 100.
  uint64_t now = ++host_frame_count;
  FingerprintRecord& f = s_fp[s_fp_next];
  f = {(uint32_t)now, s_acc.wr, s_acc.pc, s_acc.wc, s_acc.ws, s_acc.mmio, s_acc.mc, s_acc.sp, s_acc.sc, s_acc.qc,
       sched_now()};
  s_fp_next = (s_fp_next + 1) % DBG_FINGERPRINTS;
  s_fp_total++;
  return now;
}

// ---------------------------------------------------------------- capture mark

namespace {
uint64_t s_mark_frame = 0, s_mark_count = 0;
char s_mark_file[512];
int s_mark_written = 0;
}  // namespace

void dbg_capture_mark() {
  // A second mark is ignored until the first is cleared, so the frozen records keep belonging to
  // one moment.
  if (s_marked) return;
  s_mark_frame = host_frame_count;
  s_mark_count++;
  char name[64];
  snprintf(name, sizeof name, "capture_mark_%llu_wide.png", (unsigned long long)s_mark_frame);
  char path[4096], reason[128];
  s_mark_written = 0;
  // The mark is taken even if the picture cannot be resolved or written; s_mark_written then stays
  // 0 and the rings are frozen all the same.
  if (dbg_resolve_output_path(name, path, sizeof path, reason, sizeof reason))
    s_mark_written = dbg_write_wide_png(path, nullptr, nullptr) == nullptr;
  snprintf(s_mark_file, sizeof s_mark_file, "%s", name);
  s_marked = 1;
  gpu_gp0_ring_freeze(1);
  // Work already queued on the render thread is finished before the image ring is frozen.
  gl_sync_render_thread("capture_mark");
  present_image_ring_freeze(1);
  gpu_timeline_freeze(1);
}

int dbg_capture_marked() { return s_marked; }
void dbg_capture_mark_state(uint64_t* frame, uint64_t* count, const char** wide_path, int* wide_ok) {
  *frame = s_mark_frame;
  *count = s_mark_count;
  *wide_path = s_mark_file;
  *wide_ok = s_mark_written;
}
// The frame, count and file name of the mark are kept, so dbg_capture_mark_state still reports the
// last one.
void dbg_capture_mark_clear() {
  s_marked = 0;
  gpu_gp0_ring_freeze(0);
  present_image_ring_freeze(0);
  gpu_timeline_freeze(0);
}

// out_w and out_h are optional and are set only on success. The returned reasons are string
// literals, so the caller must not free them.
const char* dbg_write_wide_png(const char* path, int* out_w, int* out_h) {
  gl_sync_render_thread("wide_png");
  gl_sync_cpu_vram();
  if (!gpu_backend_has_wide_compositor()) return "active backend has no wide compositor";
  const char* not_wide = "native-wide not engaged (extra=0; need a wide game frame)";
  if (widescreen_nw_extra() < 1) return not_wide;
  DisplayGeometry g;
  gpu_get_display_geometry(&g);
  if (g.disabled || g.width <= 0 || g.height <= 0) return "display disabled";
  WidescreenNwView v;
  if (!widescreen_nw_view(g.display_x, g.width, &v)) return not_wide;
  int scale = gpu_backend_scale();
  if (scale < 1) scale = 1;
  // The compositor writes whole surface rows, which may be wider than the view.
  const int w = scale * v.width, h = scale * g.height, row = scale * v.row_width;
  // The buffer follows the surface row, not the view. At scale 2 with a view 428 wide, a row of
  // 512 and height 240, w is 856, row is 1024 and h is 480. Zeroed memory keeps pixels the
  // compositor leaves alone black.
  uint32_t* px = (uint32_t*)calloc((size_t)row * h, 4);
  if (!px) return "alloc failed";
  if (gpu_backend_render_wide_display(px, row * 4, v.x, g.display_y, g.height) < 1) {
    free(px);
    return "no wide surface for displayed buffer";
  }
  uint8_t* rgb = (uint8_t*)malloc((size_t)w * h * 3);
  if (!rgb) {
    free(px);
    return "alloc failed";
  }
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      // The source advances by row and the target by w, which drops the surplus at the end of each
      // surface row.
      const uint32_t c = px[(size_t)y * row + x];
      uint8_t* o = rgb + ((size_t)y * w + x) * 3;
      // The top byte is dropped and red comes first: 0x00FF8040 becomes FF 80 40.
      o[0] = (uint8_t)(c >> 16);
      o[1] = (uint8_t)(c >> 8);
      o[2] = (uint8_t)c;
    }
  free(px);
  char why[256];
  const int r = dbg_write_png(path, rgb, w, h, why, sizeof why);
  free(rgb);
  if (r < 0) return "cannot open file";
  if (r == 0) return "png encode failed";
  if (out_w) *out_w = w;
  if (out_h) *out_h = h;
  return nullptr;
}

// ------------------------------------------------------------- report writers

void dbg_frame_history_json(FILE* f, uint32_t limit) {
  if (!f) return;
  uint64_t count = host_frame_count;
  if (!s_history || limit == 0 || count == 0) {
    fputs("[]", f);
    return;
  }
  // The newest limit frames are wanted, but not more than the ring holds. With count 40000, limit
  // 100 starts at 39900, while limit 50000 gives 0 first and is then raised to 4000.
  uint64_t first = count > limit ? count - limit : 0;
  if (count > DBG_FRAME_HISTORY && count - DBG_FRAME_HISTORY > first) first = count - DBG_FRAME_HISTORY;
  fputs("[", f);
  int n = 0;
  for (uint64_t i = first; i < count; i++) {
    const FrameRecord& r = s_history[i % DBG_FRAME_HISTORY];
    if (r.frame != (uint32_t)i || r.last_func[0] == 0) continue;  // never recorded or overwritten
    fprintf(f,
            "%s{\"frame\":%u,\"verify\":%d,\"sr\":\"0x%08X\",\"cause\":\"0x%08X\",\"epc\":\"0x%08X\",\"i_stat\":\"0x%08X\","
            "\"i_mask\":\"0x%08X\",\"pad\":\"0x%04X\",\"sio_stat\":\"0x%04X\",\"sio_ctrl\":\"0x%04X\",\"dispatch_count\":%u,"
            "\"total_dispatches\":%llu,\"disp\":{\"x\":%u,\"y\":%u,\"w\":%u,\"h\":%u,\"off\":%u},\"last_func\":\"%s\"}",
            n++ ? "," : "", r.frame, r.verify, r.sr, r.cause, r.epc, r.i_stat, r.i_mask, r.pad, r.sio_stat, r.sio_ctrl,
            r.dispatch_count, (unsigned long long)r.total_dispatches, r.disp_x, r.disp_y, r.disp_w, r.disp_h,
            r.display_disabled, r.last_func);
  }
  fputs("]", f);
}

int dbg_stack_profile_json(char* buffer, size_t size) {
  if (!buffer || size == 0) return 0;
  int n = snprintf(buffer, size,
                   "{\"cur_frame\":%u,\"cur_entries\":%u,\"cur_max_kb\":%u,\"trip\":{\"frame\":%u,\"kb\":%u,"
                   "\"base\":\"0x%llX\",\"dealloc\":\"0x%llX\",\"sp\":\"0x%llX\"},\"frames\":[]}",
                   4294967295u, 0u, 0u, 4294967295u, 0u, 0ULL, 0ULL, 0ULL);
  // Returns the length without the terminating zero, cut to what fits: a buffer of 10 bytes gives
  // 9.
  return n < 0 ? 0 : ((size_t)n >= size ? (int)size - 1 : n);
}

// ------------------------------------------------ hooks with no work to do

// This program keeps no exception, thread, MMIO or BIOS-module traces; the
// hooks keep their call sites.
void dbg_func_enter_hook(uint32_t) {}
void dbg_module_aux_hook() {}
void dbg_exc_trace_hook(int, uint32_t, int) {}
void dbg_thread_trace_hook(int, CpuContext*, uint32_t, uint32_t, uint32_t) {}
void dbg_mmio_write_hook(uint32_t) {}
void dbg_mmio_read_hook(uint32_t, uint32_t, int) {}
