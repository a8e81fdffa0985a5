// The display-aspect setting and the report entry points of the GL back end.
// Each report takes the context from the render thread first so its values
// match the work already done; the writers run on whichever thread holds it.
#include "gpu/gl/gl_diag_entry.h"

#include <cstdlib>
#include <cstring>

#include "gpu/gl/gl.h"
#include "gpu/gl/gl_internal.h"

namespace {
// Keeps the display aspect, the present ring and the counters that the renderer updates as it
// works and the report calls read. The writers change plain variables without a lock, so a report
// that needs settled values calls gl_sync_render_thread before it reads. Most counts run on from
// program start; the present-probe counts are the ones set back to zero here.
int s_aspect_num = 4, s_aspect_den = 3;

GlPresentRecord s_present_ring[GL_PRESENT_RING_SIZE];
// Doubles as the index of the next record; its remainder by the ring size picks the slot.
uint64_t s_present_total = 0;

uint64_t s_post_aa_passes = 0, s_fmv_chroma_presents = 0;
uint64_t s_probe_skip = 0, s_probe_swap = 0;
int s_probe_force = 0;

uint64_t s_batch_breaks[8];
uint64_t s_split_examined = 0, s_split_textured = 0;

GlUploadCounters s_uploads;
int s_upload_stats = -1;  // -1: the switch is not read yet
}  // namespace

int set_display_aspect(int num, int den) {
  gl_sync_render_thread("set_display_aspect");
  // Both terms change together, so 16:0 stores 4:3 and not a mix such as 16:3.
  if (num > 0 && den > 0) {
    s_aspect_num = num;
    s_aspect_den = den;
  } else {
    s_aspect_num = 4;
    s_aspect_den = 3;
  }
  return s_aspect_num;
}
void get_display_aspect(int* num, int* den) {
  if (num) *num = s_aspect_num;
  if (den) *den = s_aspect_den;
}

void gl_present_ring_push(const GlPresentRecord* record) {
  if (!record) return;
  // Once the ring is full the oldest record is overwritten: record 5000 goes to slot 904, where
  // record 904 was.
  s_present_ring[s_present_total % GL_PRESENT_RING_SIZE] = *record;
  s_present_total++;
}
uint64_t pres_total() {
  gl_sync_render_thread("pres_total");
  return s_present_total;
}
int pres_get(uint64_t index, GlPresentRecord* out) {
  gl_sync_render_thread("pres_get");
  // The index test comes first so that the unsigned subtraction cannot wrap. With 5000 records,
  // 904 is the oldest still held (5000 - 904 = 4096) and 903 is refused.
  if (!out || index >= s_present_total || s_present_total - index > GL_PRESENT_RING_SIZE) return 0;
  *out = s_present_ring[index % GL_PRESENT_RING_SIZE];
  return 1;
}

void gl_note_post_aa_pass() { s_post_aa_passes++; }
void gl_note_fmv_chroma_present() { s_fmv_chroma_presents++; }
uint64_t post_aa_stats() {
  gl_sync_render_thread("post_aa_stats");
  return s_post_aa_passes;
}
uint64_t fmv_chroma_stats() {
  gl_sync_render_thread("fmv_chroma_stats");
  return s_fmv_chroma_presents;
}
void gl_note_present_probe(int skipped, int swapped) {
  if (skipped) s_probe_skip++;
  if (swapped) s_probe_swap++;
}
void gl_set_present_probe_force(int on) { s_probe_force = on != 0; }
// Clears the counts but keeps the force flag, so a restart of the renderer does not change it.
void present_probe_reset() {
  gl_sync_render_thread("present_probe_reset");
  s_probe_skip = 0;
  s_probe_swap = 0;
  g_vtrack.tile_probe = 0;
}
void present_probe_take(uint64_t* skip, uint64_t* swap, uint64_t* dirty_marks, int* force) {
  gl_sync_render_thread("present_probe_take");
  if (skip) *skip = s_probe_skip;
  if (swap) *swap = s_probe_swap;
  if (dirty_marks) *dirty_marks = g_vtrack.tile_probe;
  if (force) *force = s_probe_force;
  // The counts are zeroed even when the caller passed null for them, so each call covers the time
  // since the last take or reset.
  s_probe_skip = 0;
  s_probe_swap = 0;
  g_vtrack.tile_probe = 0;
}

void gl_note_batch_break(int reason) {
  if (reason >= 0 && reason < 8) s_batch_breaks[reason]++;
}
void batch_diag(uint64_t out[9]) {
  gl_sync_render_thread("batch_diag");
  if (!out) return;
  // Textured flushes are what the textured flush-site table counted.
  int32_t sites[128];
  int64_t counts[128];
  int n = batch_sites(0, sites, counts, 128);
  uint64_t flushes = 0;
  for (int i = 0; i < n; i++) flushes += (uint64_t)counts[i];
  out[0] = flushes;
  for (int i = 0; i < 8; i++) out[1 + i] = s_batch_breaks[i];
}

void gl_note_prim_split(int textured) {
  s_split_examined++;
  if (textured) s_split_textured++;
}
uint64_t perf_prim_split(double* textured_share) {
  gl_sync_render_thread("perf_prim_split");
  if (textured_share)
    *textured_share = s_split_examined ? (double)s_split_textured / (double)s_split_examined : 0.0;
  return s_split_examined;
}

// Only the first character counts, so "01" means off and "false" means on.
int gl_parse_perf_diag(const char* text) { return text && text[0] && text[0] != '0'; }
int gl_upload_stats_on() {
  // Later changes to the environment variable have no effect, because the stored answer is then 0
  // or 1.
  if (s_upload_stats < 0) s_upload_stats = gl_parse_perf_diag(getenv("PSX_RUNTIME_PERF_DIAG"));
  return s_upload_stats;
}
void gl_upload_stats_add(const GlUploadCounters* d) {
  if (!d) return;
  s_uploads.flushes += d->flushes;
  s_uploads.rects += d->rects;
  s_uploads.pixels += d->pixels;
  s_uploads.convert_ns += d->convert_ns;
  s_uploads.texture_ns += d->texture_ns;
  s_uploads.draw_ns += d->draw_ns;
}
void gl_vram_upload_counters(GlUploadCounters* out) {
  if (out) *out = s_uploads;
}
