#version 330 core
// Textured vertices: the common mapping plus the per-primitive values that
// the textured fragment stage reads.
layout(location = 0) in vec2 a_pos;
layout(location = 1) in vec2 a_uv;
layout(location = 2) in vec4 a_col;
layout(location = 3) in vec2 a_tpage;
layout(location = 4) in vec2 a_clut;
layout(location = 5) in float a_depth;
layout(location = 6) in float a_raw;
layout(location = 7) in vec4 a_limits;
layout(location = 8) in float a_semi;
layout(location = 9) in float a_q;
layout(location = 10) in float a_twin;
layout(location = 11) in vec4 a_hd_source;
layout(location = 12) in float a_hd_mode;
layout(location = 13) in float a_filter;
uniform float u_xoff;
uniform float u_xhalf;
uniform float u_xscale;
uniform float u_xcenter;
uniform float u_shift;
uniform float u_zbias;
noperspective out vec2 v_uv_affine;
smooth out vec2 v_uv_persp;
out vec4 v_col;
flat out ivec2 v_tpage;
flat out ivec2 v_clut;
flat out int v_depth;
flat out int v_raw;
flat out ivec4 v_limits;
flat out int v_semi;
flat out int v_twin;
flat out int v_persp;
noperspective out vec2 v_native;
flat out vec4 v_hd_source;
flat out int v_hd_mode;
flat out int v_filter;
flat out int v_pgxp3d;
void main() {
  float xb = a_pos.x;
  if (u_xscale < 0.0) {
    float s = -u_xscale, h = u_xhalf / s, l = u_xcenter - h, r = u_xcenter + h;
    if (xb < l) xb = l + (xb - l) * s;
    else if (xb > r) xb = r + (xb - r) * s;
  } else {
    xb = (xb - u_xcenter) * u_xscale + u_xcenter;
  }
  float x = (xb + u_shift + u_xoff) / u_xhalf - 1.0;
  float y = (a_pos.y + u_shift) / 256.0 - 1.0;
  float zn = 0.0;
  if (a_col.a < 0.0) {
    float sz = mod(-a_col.a, 65536.0);
    if (sz > 0.5) zn = 1.0 - 512.0 / (max(sz * (1.0 - u_zbias) - (u_zbias > 0.0 ? 48.0 : 0.0), 1.0) + 256.0);
  }
  float w = a_q > 0.0 ? 1.0 / a_q : 1.0;
  v_uv_affine = a_uv;
  v_uv_persp = a_uv;
  v_col = a_col;
  v_tpage = ivec2(a_tpage);
  v_clut = ivec2(a_clut);
  v_depth = int(a_depth);
  v_raw = int(a_raw);
  v_limits = ivec4(floor(a_limits + 0.5));
  v_semi = int(a_semi);
  v_twin = int(a_twin);
  v_persp = a_q > 0.0 ? 1 : 0;
  v_native = a_pos;
  v_hd_source = a_hd_source;
  v_hd_mode = int(a_hd_mode + 0.5);
  v_filter = int(a_filter + 0.5);
  v_pgxp3d = a_col.a < 0.0 ? 1 : 0;
  gl_Position = vec4(x * w, y * w, zn * w, w);
}
