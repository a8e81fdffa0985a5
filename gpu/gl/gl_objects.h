// GL object helpers of the back end (the context must be current).
#pragma once
#include <epoxy/gl.h>

// A 2D texture with nearest filtering and clamp-to-edge, level 0 allocated
// without data; left bound.
GLuint gl_create_texture(GLint internal_format, int w, int h, GLenum format, GLenum type);
// Copies a same-size rectangle between two framebuffers (nearest, scissor
// off, `mask` the buffers); both are unbound afterwards.
void gl_blit_masked(GLuint read_fb, GLuint draw_fb, int sx, int sy, int dx, int dy, int w, int h, GLbitfield mask);
// A depth24-stencil8 renderbuffer of w x h; left unbound.
GLuint gl_create_depth_stencil(int w, int h);
// Colour texture plus optional depth-stencil renderbuffer; 1 when complete,
// else prints "veldrun: GL FBO incomplete (0x..)" and returns 0.
int gl_create_framebuffer(GLuint* fbo, GLuint colour, GLuint depth_stencil);
// Compiles and links; 0 after printing the compile or link failure. No
// shader object outlives the call.
GLuint gl_build_program(const char* vertex_source, const char* fragment_source, int dual_source);
// A uniform of the program in use, by name; a name the program lacks is
// skipped.
void gl_set_uniform1i(GLuint prog, const char* name, int v);
void gl_set_uniform1f(GLuint prog, const char* name, float v);
