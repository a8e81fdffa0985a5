// The OpenGL back end's display-aspect setting and its report entry points:
// counters and rings that presentation and the batchers write and the debug
// server reads.
#pragma once
#include <cstddef>
#include <cstdint>

// ---- display aspect (read by presentation) ----
// Both terms positive: stored; anything else stores 4:3. Returns the stored
// numerator.
int set_display_aspect(int num, int den);
void get_display_aspect(int* num, int* den);

// ---- GL present ring: one record per present, 4096 kept ----
struct GlPresentRecord {
  uint32_t frame;     // host frame counter
  uint32_t tick_ms;   // milliseconds since start, low 32 bits
  uint8_t path;       // 0 vram, 1 wide, 2 cpu, 3 blank, 4 interp, 5 stereo
  uint8_t rgb[3];     // window pixel at the image centre (probe only)
  uint16_t gl_error;  // probe only
  int16_t src[4];     // x, y, w, h in VRAM pixels
  int16_t image[4];   // x, y, w, h in window pixels, bottom-left origin
  uint8_t src_rgb[3]; // source centre in the VRAM surface (probe, path 0)
  uint8_t src_probed;
};
static_assert(sizeof(GlPresentRecord) == 36, "present records are 36 bytes");
enum { GL_PRESENT_RING_SIZE = 4096 };
// Presentation appends after each swap.
void gl_present_ring_push(const GlPresentRecord* record);
uint64_t pres_total();
// 1 and the entry when index < total and total - index <= 4096, else 0.
int pres_get(uint64_t index, GlPresentRecord* out);

// ---- presentation counters ----
void gl_note_post_aa_pass();
void gl_note_fmv_chroma_present();
uint64_t post_aa_stats();
uint64_t fmv_chroma_stats();
// Present probe: presents skipped, swaps, and the force flag presentation
// keeps; the dirty-mark count comes from the VRAM tile marking.
void gl_note_present_probe(int skipped, int swapped);
void gl_set_present_probe_force(int on);
void present_probe_reset();
// Reads and zeroes skip, swap and dirty marks; force is left as it is.
void present_probe_take(uint64_t* skip, uint64_t* swap, uint64_t* dirty_marks, int* force);

// ---- drawing counters ----
// Nine values: textured flushes, then textured batch breaks by reason 0..7.
void batch_diag(uint64_t out[9]);
// A textured batch broke for `reason` (0..7; others are ignored).
void gl_note_batch_break(int reason);
// The widescreen split check examined one triangle; textured: it was appended
// to the textured batch.
void gl_note_prim_split(int textured);
// Triangles examined; *textured_share = textured appended per triangle (0 when none).
uint64_t perf_prim_split(double* textured_share);
// Frame timing aggregate (18 doubles, gl_frame_perf.cpp) of the kept frame
// samples: selector -1 all, 1 wide, 0 4:3; returns the sample count.
int perf_aggregate(int selector, double out[18]);

// ---- upload statistics (PSX_RUNTIME_PERF_DIAG) ----
struct GlUploadCounters {
  uint64_t flushes, rects, pixels, convert_ns, texture_ns, draw_ns;
};
// On when the text begins with anything but '0' (unset or empty: off).
int gl_parse_perf_diag(const char* text);
// The switch, read from the environment once.
int gl_upload_stats_on();
void gl_upload_stats_add(const GlUploadCounters* delta);
void gl_vram_upload_counters(GlUploadCounters* out);
