#version 330 core
// Untextured vertices in native VRAM pixels: native-wide stretch, clip
// position, precision depth and the packed alpha code.
layout(location = 0) in vec2 a_pos;
layout(location = 1) in vec4 a_col;
uniform float u_xoff;
uniform float u_xhalf;
uniform float u_xscale;
uniform float u_xcenter;
uniform float u_shift;
uniform float u_zbias;
out vec4 v_col_affine;
smooth out vec4 v_col_persp;
noperspective out vec2 v_native;
flat out int v_flags;
float stretch_x(float x) {
  if (u_xscale < 0.0) {
    float s = -u_xscale;
    float h = u_xhalf / s;
    float l = u_xcenter - h, r = u_xcenter + h;
    if (x < l) return l + (x - l) * s;
    if (x > r) return r + (x - r) * s;
    return x;
  }
  return (x - u_xcenter) * u_xscale + u_xcenter;
}
void main() {
  float code = a_col.a;
  float mask = 0.0, sz = 0.0, cp = 0.0, dither = 0.0, zn = 0.0;
  if (code < 0.0) {
    zn = 0.9999;
  } else {
    float c = floor(code + 0.5);
    mask = mod(c, 2.0);
    float rest = floor(c / 2.0);
    dither = floor(rest / 131072.0);
    rest -= dither * 131072.0;
    cp = floor(rest / 65536.0);
    sz = rest - cp * 65536.0;
    if (sz > 0.5) zn = 1.0 - 512.0 / (max(sz * (1.0 - u_zbias) - (u_zbias > 0.0 ? 48.0 : 0.0), 1.0) + 256.0);
  }
  float xb = stretch_x(a_pos.x);
  float x = (xb + u_shift + u_xoff) / u_xhalf - 1.0;
  float y = (a_pos.y + u_shift) / 256.0 - 1.0;
  float w = cp > 0.5 ? max(sz / 1024.0, 1e-6) : 1.0;
  v_col_affine = vec4(a_col.rgb, mask);
  v_col_persp = vec4(a_col.rgb, mask);
  v_native = a_pos;
  // Bit 4: a precision-geometry 3D vertex (it has a screen depth), a bloom source.
  v_flags = int(dither) | (cp > 0.5 ? 2 : 0) | (sz > 0.5 ? 4 : 0);
  gl_Position = vec4(x * w, y * w, zn * w, w);
}
