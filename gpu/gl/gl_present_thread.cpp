// The present thread's OpenGL side: a second context sharing objects with the
// renderer's, one offscreen slot per scheduler slot, fences ordering the two
// contexts on the GPU. The renderer draws "the window" into the current
// slot; the present thread copies a finished slot to the window and swaps.
#include <SDL.h>

#include <cstdio>

#include "gpu/gl/gl_frame_perf.h"
#include "gpu/gl/gl.h"
#include "gpu/gl/gl_internal.h"
#include "gpu/gl/gl_present.h"
#include "gpu/gl/gl_worker.h"
#include "present/present_thread.h"

namespace {

// Gives the renderer an offscreen slot wherever it asks for framebuffer 0 while the present thread
// is active. Submit fences the drawn slot and passes it to the scheduler; the present callback
// waits on that fence, copies the slot to the window and returns a fence that a later submit waits
// on. Contexts share textures but not framebuffer objects, so each side keeps its own framebuffer
// per slot, and the slot's generation tells the present side when to attach a new texture. Begin,
// end and submit belong to the thread holding the renderer's context.
struct RendererSlot {
  GLuint fbo, tex, rb;
  int w, h;
  uint32_t generation;
};
struct PresenterSlot {
  GLuint fbo;
  uint32_t generation;  // of the slot texture attached to fbo
};

int s_active = 0;
SDL_GLContext s_shared = nullptr;
GLenum s_slot_format = GL_RGBA8;
RendererSlot s_slot[4];
PresenterSlot s_reader[4];
int s_applied_changes = -1;  // swap-interval generation applied on the present thread

// Fences travel through the scheduler as 64-bit values.
uint64_t fence_value(GLsync f) { return (uint64_t)(uintptr_t)f; }
GLsync fence_of(uint64_t v) { return (GLsync)(uintptr_t)v; }

// GL 3.2 has sync objects in core; older contexts need the extension.
int have_sync_objects() { return epoxy_gl_version() >= 32 || epoxy_has_gl_extension("GL_ARB_sync"); }

// Must run with the renderer's context current, since these framebuffers exist only there.
void delete_renderer_slots() {
  for (RendererSlot& s : s_slot) {
    if (s.fbo) glDeleteFramebuffers(1, &s.fbo);
    if (s.rb) glDeleteRenderbuffers(1, &s.rb);
    if (s.tex) glDeleteTextures(1, &s.tex);
    s = {};
  }
}

}  // namespace

int gl_present_thread_active() { return s_active; }

int gl_present_thread_begin(int slots) {
  // Reports 1 when already running and 0 when there is no window or context yet.
  if (s_active || !g_gl.window || !g_gl.context) return s_active;
  if (!have_sync_objects()) {
    printf("veldrun: present thread: no sync objects; swaps stay on the render thread\n");
    fflush(stdout);
    return 0;
  }
  // Slots match the window's format so the copy to it is a plain blit.
  GLint alpha = 8;
  if (SDL_GL_GetAttribute(SDL_GL_ALPHA_SIZE, &alpha) != 0) alpha = 8;
  s_slot_format = alpha > 0 ? GL_RGBA8 : GL_RGB8;
  // Sharing is taken from the context current at creation, which must be the renderer's. The
  // attribute is switched off again so that contexts created later do not share by accident.
  SDL_GL_SetAttribute(SDL_GL_SHARE_WITH_CURRENT_CONTEXT, 1);
  s_shared = SDL_GL_CreateContext(g_gl.window);
  SDL_GL_SetAttribute(SDL_GL_SHARE_WITH_CURRENT_CONTEXT, 0);
  if (!s_shared) {
    printf("veldrun: present thread: shared context failed (%s); swaps stay on the render thread\n",
           SDL_GetError());
    fflush(stdout);
    SDL_GL_MakeCurrent(g_gl.window, g_gl.context);
    return 0;
  }
  // Creating a context also makes it current here. Switching back frees it for the present thread,
  // as a context can be current on one thread at a time.
  SDL_GL_MakeCurrent(g_gl.window, g_gl.context);
  for (RendererSlot& s : s_slot) s = {};
  for (PresenterSlot& r : s_reader) r = {};
  PresentThreadConfig cfg = {slots, gl_present_thread_make_current, gl_present_thread_present,
                             gl_present_thread_release, nullptr};
  if (!present_thread_start(&cfg)) {
    printf("veldrun: present thread: start failed; swaps stay on the render thread\n");
    fflush(stdout);
    SDL_GL_DeleteContext(s_shared);
    s_shared = nullptr;
    return 0;
  }
  // Set only after the start succeeded; until then framebuffer 0 still means the window.
  s_active = 1;
  printf("veldrun: present thread on (%d slots)\n", slots);
  fflush(stdout);
  return 1;
}

void gl_present_thread_end() {
  if (!s_active) return;
  // Everything drawn so far reaches the slots before the thread shows them.
  glFlush();
  present_thread_stop();
  // Cleared after the stop, so that framebuffer 0 means the window again before the slots are
  // deleted.
  s_active = 0;
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  delete_renderer_slots();
  SDL_GL_DeleteContext(s_shared);
  s_shared = nullptr;
  SDL_GL_MakeCurrent(g_gl.window, g_gl.context);
}

// Returns the current slot's framebuffer, building it on first use or when the drawable size has
// changed, so after a resize each slot is renewed as its turn comes. A rebuild restores the
// texture and renderbuffer bindings but leaves the new framebuffer bound for both drawing and
// reading. A result of 0 means inactive or no current slot.
GLuint present_thread_slot_fbo() {
  if (!s_active) return 0;
  int slot = present_thread_current_slot();
  if (slot < 0) return 0;
  int w = 0, h = 0;
  SDL_GL_GetDrawableSize(g_gl.window, &w, &h);
  // A drawable size of zero still gives a 1 x 1 slot.
  if (w < 1) w = 1;
  if (h < 1) h = 1;
  RendererSlot& s = s_slot[slot];
  if (s.fbo && s.w == w && s.h == h) return s.fbo;
  GLint old_tex = 0, old_rb = 0;
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &old_tex);
  glGetIntegerv(GL_RENDERBUFFER_BINDING, &old_rb);
  if (s.fbo) glDeleteFramebuffers(1, &s.fbo);
  if (s.rb) glDeleteRenderbuffers(1, &s.rb);
  if (s.tex) glDeleteTextures(1, &s.tex);
  glGenTextures(1, &s.tex);
  glBindTexture(GL_TEXTURE_2D, s.tex);
  glTexImage2D(GL_TEXTURE_2D, 0, (GLint)s_slot_format, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glGenRenderbuffers(1, &s.rb);
  glBindRenderbuffer(GL_RENDERBUFFER, s.rb);
  glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, w, h);
  glGenFramebuffers(1, &s.fbo);
  gl_frame_perf_note_fbo_create();
  glBindFramebuffer(GL_FRAMEBUFFER, s.fbo);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, s.tex, 0);
  glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, s.rb);
  if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
    printf("veldrun: present thread: slot FBO incomplete\n");
    fflush(stdout);
  }
  glBindTexture(GL_TEXTURE_2D, (GLuint)old_tex);
  glBindRenderbuffer(GL_RENDERBUFFER, (GLuint)old_rb);
  s.w = w;
  s.h = h;
  // The present side compares this number and not the texture name, because GL may hand a deleted
  // name out again.
  s.generation++;
  return s.fbo;
}

void gl_bind_framebuffer_redirect(GLenum target, GLuint framebuffer) {
  if (framebuffer == 0 && s_active) framebuffer = present_thread_slot_fbo();
  glBindFramebuffer(target, framebuffer);
}

void gl_present_submit() {
  if (!s_active) {
    SDL_GL_SwapWindow(g_gl.window);
    return;
  }
  // Gives the slot a texture even when nothing in this frame bound framebuffer 0.
  present_thread_slot_fbo();
  GLsync done = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
  // The fence must reach the GPU before another context waits on it, or that wait might never end.
  glFlush();
  uint64_t result = 0;
  present_thread_submit(fence_value(done), &result, nullptr);
  if (result) {
    // Nothing is drawn into the new slot before its last swap finished.
    GLsync prev = fence_of(result);
    // This holds back the GPU's later commands, not the CPU.
    glWaitSync(prev, 0, GL_TIMEOUT_IGNORED);
    glDeleteSync(prev);
  }
  GLint draw = 0, read = 0;
  glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &draw);
  glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &read);
  // Code that goes on drawing without a new bind would still hit the slot just handed over. If
  // drawing was bound to slot 0 and slot 1 is now current, the binding moves to slot 1; bindings
  // to other framebuffers stay.
  for (const RendererSlot& s : s_slot) {
    if (!s.fbo) continue;
    if ((GLuint)draw == s.fbo) gl_bind_framebuffer_redirect(GL_DRAW_FRAMEBUFFER, 0);
    if ((GLuint)read == s.fbo) gl_bind_framebuffer_redirect(GL_READ_FRAMEBUFFER, 0);
  }
}

int gl_present_thread_make_current(void*, int on) {
  if (on) {
    // Forces the swap interval to be set at the next present, as it must be applied with this
    // context current.
    s_applied_changes = -1;
    return SDL_GL_MakeCurrent(g_gl.window, s_shared) == 0;
  }
  // These framebuffers belong to the shared context, so they go while it is still current on this
  // thread.
  for (PresenterSlot& r : s_reader) {
    if (r.fbo) glDeleteFramebuffers(1, &r.fbo);
    r = {};
  }
  glFinish();
  SDL_GL_MakeCurrent(g_gl.window, nullptr);
  return 1;
}

uint64_t gl_present_thread_present(void*, int slot, uint64_t fence) {
  if (g_gl.swap_interval_changes != s_applied_changes) {
    s_applied_changes = g_gl.swap_interval_changes;
    int want = g_gl.swap_interval;
    // A negative interval asks for adaptive sync, which some drivers refuse; plain vsync is used
    // instead.
    if (SDL_GL_SetSwapInterval(want) != 0 && want < 0) SDL_GL_SetSwapInterval(1);
  }
  if (fence) {
    GLsync f = fence_of(fence);
    glWaitSync(f, 0, GL_TIMEOUT_IGNORED);
    // The fence came with the slot, so this side deletes it after queuing the wait.
    glDeleteSync(f);
  }
  // The renderer recreates slot textures only for slots it holds, never for
  // one queued here, so reading its size and generation is safe.
  const RendererSlot& s = s_slot[slot];
  PresenterSlot& r = s_reader[slot];
  if (!r.fbo) {
    glGenFramebuffers(1, &r.fbo);
    gl_frame_perf_note_fbo_create();
  }
  glBindFramebuffer(GL_READ_FRAMEBUFFER, r.fbo);
  // A new reader holds generation 0 and the first texture built makes the slot's 1, so the first
  // present attaches it. Later presents attach again only after a rebuild.
  if (r.generation != s.generation) {
    glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, s.tex, 0);
    r.generation = s.generation;
  }
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
  // The scissor test would also clip the blit into the window.
  glDisable(GL_SCISSOR_TEST);
  int w = 0, h = 0;
  SDL_GL_GetDrawableSize(g_gl.window, &w, &h);
  if (s.w == w && s.h == h) {
    glBlitFramebuffer(0, 0, s.w, s.h, 0, 0, w, h, GL_COLOR_BUFFER_BIT, GL_NEAREST);
  } else {
    // A resize in flight: the old slot stretched over the new window.
    glViewport(0, 0, w, h);
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    glBlitFramebuffer(0, 0, s.w, s.h, 0, 0, w, h, GL_COLOR_BUFFER_BIT, GL_LINEAR);
  }
  glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  // Placed after the copy, so once it signals the GPU has finished reading the slot. Ownership
  // passes to the caller.
  GLsync swapped = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
  SDL_GL_SwapWindow(g_gl.window);
  return fence_value(swapped);
}

// Deletes a returned fence that no submit will wait on.
void gl_present_thread_release(void*, uint64_t fence) {
  if (fence) glDeleteSync(fence_of(fence));
}

// Writes a JSON member without outer braces, for the caller to embed. Times become milliseconds: 3
// presents taking 12,000,000 ns in total average 4.000, and no presents gives 0. The result is
// snprintf's, so text cut to fit still reports its full length.
int gl_present_thread_stats_json(char* buffer, int size) {
  PresentThreadStats st;
  present_thread_get_stats(&st);
  double avg = st.presents ? (double)st.swap_ns / (double)st.presents / 1e6 : 0.0;
  return snprintf(buffer, (size_t)(size > 0 ? size : 0),
                  "\"present_thread\":{\"active\":%d,\"slots\":%d,\"submits\":%llu,\"presents\":%llu,\"waits\":%llu,"
                  "\"wait_ms\":%.3f,\"swap_ms_avg\":%.3f,\"swap_ms_max\":%.3f,\"queued_high\":%d}",
                  s_active, st.slots, (unsigned long long)st.submits, (unsigned long long)st.presents,
                  (unsigned long long)st.waits, (double)st.wait_ns / 1e6, avg, (double)st.swap_ns_max / 1e6,
                  st.queued_high);
}
