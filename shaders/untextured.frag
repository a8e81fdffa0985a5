#version 330 core
// Untextured fragments: colour in 5-bit steps, mask bit in alpha, ordered
// dither in the surface's channel basis.
uniform int u_bcls;
uniform int u_badd;
uniform int u_accurate;
uniform int u_dither;
in vec4 v_col_affine;
smooth in vec4 v_col_persp;
noperspective in vec2 v_native;
flat in int v_flags;
out vec4 frag;
const int kDither[16] = int[16](-4, 0, -3, 1, 2, -2, 3, -1, -3, 1, -4, 0, 3, -1, 2, -2);
void main() {
  vec4 c = (v_flags & 2) != 0 ? v_col_persp : v_col_affine;
  if (u_dither != 0 && (v_flags & 1) != 0) {
    ivec2 p = u_dither == 1 ? ivec2(v_native) : ivec2(gl_FragCoord.xy);
    float m = float(kDither[(p.y & 3) * 4 + (p.x & 3)]);
    vec3 k = clamp(floor((c.rgb * 255.0 + m) / 8.0), 0.0, 31.0);
    c.rgb = u_accurate != 0 ? k * 8.0 / 255.0 : k / 31.0;
  } else {
    // The console keeps 5 bits a channel, interpolated ones truncated: the
    // surface holds what VRAM holds.
    vec3 k = clamp(floor(c.rgb * 255.0 / 8.0 + 0.01), 0.0, 31.0);
    c.rgb = u_accurate != 0 ? k * 8.0 / 255.0 : k / 31.0;
  }
  // Bloom-source marking keeps additive batches and 3D fragments.
  if (u_bcls == 1 && u_badd == 0 && (v_flags & 4) == 0) discard;
  frag = c;
}
