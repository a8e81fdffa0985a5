#version 330 core
// Presentation filter: plain bilinear lookup (the sharp, bicubic and area
// modes belong to the presentation layer), then scanlines and gamma.
uniform sampler2D u_tex;
uniform vec4 u_uv_rect;
uniform vec2 u_tex_size;
uniform float u_sharp_scale;
uniform int u_sharp;
uniform float u_gamma;
uniform int u_chroma;
uniform int u_scanline;
uniform float u_scanline_strength;
uniform float u_scanline_lines;
uniform float u_scanline_scale;
// 5-bit channels of a VRAM surface are widened as the console's DAC does,
// (k << 3) | (k >> 2): 1 for the k*8/255 basis, 2 for k/31, 0 for 8-bit sources.
uniform int u_expand5;
in vec2 v_uv;
out vec4 frag;
vec3 scanlines(vec3 c, float v) {
  float gate = clamp(u_scanline_scale - 1.0, 0.0, 1.0);
  if (u_scanline == 0 || gate == 0.0) return c;
  float beam = sin(3.14159265 * fract(v * u_scanline_lines));
  return c * (1.0 - u_scanline_strength * gate * (1.0 - beam));
}
void main() {
  vec3 c = texture(u_tex, v_uv).rgb;
  if (u_expand5 != 0) {
    vec3 k = u_expand5 == 1 ? c * 255.0 / 8.0 : c * 31.0;
    vec3 kr = floor(k + 0.5);
    vec3 exact = (kr * 8.0 + floor(kr / 4.0)) / 255.0;
    c = mix(k * 8.25 / 255.0, exact, step(abs(k - kr), vec3(0.01)));
  }
  c = scanlines(c, v_uv.y);
  if (u_gamma > 0.0 && u_gamma != 1.0) c = pow(max(c, vec3(0.0)), vec3(1.0 / u_gamma));
  frag = vec4(c, 1.0);
}
