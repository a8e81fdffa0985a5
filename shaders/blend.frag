#version 330 core
// Temporal blend of two presented frames; mode 1 snaps changing pixels to
// the nearer frame.
uniform sampler2D u_prev;
uniform sampler2D u_curr;
uniform float u_alpha;
uniform vec4 u_uv_rect;
uniform int u_blend_mode;
uniform float u_gamma;
uniform int u_scanline;
uniform float u_scanline_strength;
uniform float u_scanline_lines;
uniform float u_scanline_scale;
in vec2 v_uv;
out vec4 frag;
void main() {
  vec3 a = texture(u_prev, v_uv).rgb;
  vec3 b = texture(u_curr, v_uv).rgb;
  float alpha = u_alpha;
  if (u_blend_mode == 1) {
    vec3 d3 = abs(a - b);
    float d = max(d3.r, max(d3.g, d3.b));
    float safe = 1.0 - smoothstep(0.08, 0.20, d);
    alpha = mix(step(0.5, u_alpha), u_alpha, safe);
  }
  vec3 c = mix(a, b, alpha);
  float gate = clamp(u_scanline_scale - 1.0, 0.0, 1.0);
  if (u_scanline != 0 && gate > 0.0) {
    float beam = sin(3.14159265 * fract(v_uv.y * u_scanline_lines));
    c *= 1.0 - u_scanline_strength * gate * (1.0 - beam);
  }
  if (u_gamma > 0.0 && u_gamma != 1.0) c = pow(max(c, vec3(0.0)), vec3(1.0 / u_gamma));
  frag = vec4(c, 1.0);
}
