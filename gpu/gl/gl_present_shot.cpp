// Screenshots of the OpenGL present path, served where the picture is
// swapped: on the emulation thread, or on the render thread for queued and
// generated presents. Only the thread holding the context gets here, so the
// burst state needs no lock of its own.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/host_hooks.h"
#include "app/png_writer.h"
#include "gpu/gl/gl_framegen.h"
#include "gpu/gl/gl_internal.h"
#include "gpu/gl/gl_present.h"
#include "platform/file_io.h"
#include "present/present_shot_burst.h"
#include "runtime/bus/machine_edge.h"

namespace {

ShotBurst* s_burst = nullptr;
int s_switches_read = 0;
int s_generated_only = 0;
std::atomic<uint64_t> s_generated_shots{0};  // read by the debug server

void read_switches() {
  if (s_switches_read) return;
  s_switches_read = 1;
  const char* g = getenv("PSX_PRESENT_SHOT_GENERATED");
  s_generated_only = g && g[0] && g[0] != '0';
  const int length = shot_burst_length(getenv("PSX_PRESENT_SHOT_BURST"));
  if (length > 0) {
    s_burst = (ShotBurst*)malloc(sizeof(ShotBurst));
    if (s_burst) shot_burst_init(s_burst, length);
  }
}

// The window as R, G, B rows, top first; null when it cannot be read.
uint8_t* read_window_rgb(int w, int h) {
  if (w <= 0 || h <= 0) return nullptr;
  const size_t row = (size_t)w * 3;
  uint8_t* rgb = (uint8_t*)malloc(row * h);
  uint8_t* tmp = (uint8_t*)malloc(row);
  if (!rgb || !tmp) {
    free(rgb);
    free(tmp);
    return nullptr;
  }
  gl_bind_framebuffer_redirect(GL_READ_FRAMEBUFFER, 0);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, w, h, GL_RGB, GL_UNSIGNED_BYTE, rgb);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  for (int y = 0; y < h / 2; y++) {
    uint8_t* a = rgb + (size_t)y * row;
    uint8_t* b = rgb + (size_t)(h - 1 - y) * row;
    memcpy(tmp, a, row);
    memcpy(a, b, row);
    memcpy(b, tmp, row);
  }
  free(tmp);
  return rgb;
}

// A temporary file renamed into place, so a failed shot leaves no broken PNG.
int write_png(const char* path, const uint8_t* rgb, int w, int h) {
  const std::string tmp = std::string(path) + ".tmp";
  FILE* f = platform_fopen_for_write(tmp.c_str(), PLATFORM_WRITE_TRUNCATE, nullptr, 0);
  if (!f) return 0;
  int ok = frame_write_png(f, rgb, (uint32_t)w, (uint32_t)h);
  if (fclose(f) != 0) ok = 0;
  if (ok && (!platform_check_write_target(path, nullptr, 0) || rename(tmp.c_str(), path) != 0)) ok = 0;
  if (!ok) remove(tmp.c_str());
  return ok;
}

// The frame a burst names: the count of frames frame generation showed
// while it runs, else the host frame.
uint64_t frame_number() {
  if (!framegen_active()) return host_frame_count;
  uint64_t generated = 0, real = 0;
  framegen_counts(&generated, &real);
  return generated + real;
}

}  // namespace

void gl_present_serve_shots(int w, int h, int generated) {
  read_switches();
  char path[512];
  if (s_burst && s_burst->length > 0) {
    if (!shot_burst_running(s_burst)) {
      if (!host_take_present_shot_request(path, sizeof path)) return;
      shot_burst_begin(s_burst, path, w, h);
      if (w <= 0 || h <= 0) {
        host_note_present_shot_written(0);
        return;
      }
    } else if (w != s_burst->width || h != s_burst->height) {
      // The window changed size: the burst ends with what it has.
      host_note_present_shot_written(shot_burst_write(s_burst));
      return;
    }
    uint8_t* rgb = read_window_rgb(w, h);
    if (!rgb && !shot_burst_running(s_burst)) {
      host_note_present_shot_written(0);
      return;
    }
    if (generated) s_generated_shots++;
    const int done = shot_burst_add(s_burst, rgb, w, h, generated ? 'g' : 'r', frame_number());
    if (done >= 0) host_note_present_shot_written(done);
    return;
  }
  // A staged shot waits for a generated frame when only those are wanted.
  if (s_generated_only && !generated) return;
  if (!host_take_present_shot_request(path, sizeof path)) return;
  uint8_t* rgb = read_window_rgb(w, h);
  const int ok = rgb && write_png(path, rgb, w, h);
  if (ok && generated) s_generated_shots++;
  host_note_present_shot_written(ok);
  free(rgb);
}

int gl_present_shot_wanted() {
  read_switches();
  if (s_burst && shot_burst_running(s_burst)) return 1;
  return host_present_shot_pending();
}

uint64_t gl_present_generated_shots() { return s_generated_shots.load(); }
