#version 330 core
// Textured fragments: texel fetch through the page and palette from the raw
// VRAM words, texture window or sampling bounds, per-texel semi-transparency
// passes, and dual-source output so one pass can blend per primitive.
uniform usampler2D u_vram;
uniform usampler2D u_palette;
uniform sampler2D u_hd_texture;
uniform int u_semipass;
uniform int u_semimode;
uniform int u_maskset;
uniform int u_aniso;
uniform int u_bcls;
uniform int u_accurate;
uniform int u_dither;
noperspective in vec2 v_uv_affine;
smooth in vec2 v_uv_persp;
in vec4 v_col;
flat in ivec2 v_tpage;
flat in ivec2 v_clut;
flat in int v_depth;
flat in int v_raw;
flat in ivec4 v_limits;
flat in int v_semi;
flat in int v_twin;
flat in int v_persp;
noperspective in vec2 v_native;
flat in vec4 v_hd_source;
flat in int v_hd_mode;
flat in int v_filter;
flat in int v_pgxp3d;
layout(location = 0, index = 0) out vec4 frag;
layout(location = 0, index = 1) out vec4 blend_factor;
const int kDither[16] = int[16](-4, 0, -3, 1, 2, -2, 3, -1, -3, 1, -4, 0, 3, -1, 2, -2);
// The texel the console samples: wrapped to the page, then the texture
// window or the sampling bounds.
ivec2 sample_texel(ivec2 uv) {
  uv &= 255;
  ivec2 wmask = ivec2(v_twin & 31, (v_twin >> 5) & 31);
  ivec2 woff = ivec2((v_twin >> 10) & 31, (v_twin >> 15) & 31);
  if (wmask.x != 0 || wmask.y != 0) return (uv & ~(wmask * 8)) | ((woff & wmask) * 8);
  return clamp(uv, v_limits.xy, v_limits.zw);
}
uint fetch(ivec2 uv) {
  uv = sample_texel(uv);
  if (v_depth == 0) {
    uint w = texelFetch(u_vram, ivec2(v_tpage.x + uv.x / 4, v_tpage.y + uv.y) & ivec2(1023, 511), 0).r;
    uint idx = (w >> uint((uv.x & 3) * 4)) & 15u;
    return texelFetch(u_palette, ivec2(v_clut.x + int(idx), v_clut.y) & ivec2(1023, 511), 0).r;
  }
  if (v_depth == 1) {
    uint w = texelFetch(u_vram, ivec2(v_tpage.x + uv.x / 2, v_tpage.y + uv.y) & ivec2(1023, 511), 0).r;
    uint idx = (w >> uint((uv.x & 1) * 8)) & 255u;
    return texelFetch(u_palette, ivec2(v_clut.x + int(idx), v_clut.y) & ivec2(1023, 511), 0).r;
  }
  return texelFetch(u_vram, ivec2(v_tpage.x + uv.x, v_tpage.y + uv.y) & ivec2(1023, 511), 0).r;
}
// Bilinear filtering as the software rasteriser does it: the texel and its
// nearer neighbour on each axis, transparent texels left out of the weights,
// mask bit by weighted majority. uvf is the texel position at the fragment.
uint fetch_bilinear(vec2 uvf) {
  vec2 f = floor(uvf);
  ivec2 a = ivec2(min((uvf - f) * 256.0, vec2(255.0)));
  ivec2 c = ivec2(f) & 255;
  ivec2 n = ivec2(a.x < 128 ? c.x - 1 : c.x + 1, a.y < 128 ? c.y - 1 : c.y + 1) & 255;
  ivec2 w = min(abs(a - 128), ivec2(128));
  uint t[4] = uint[4](fetch(c), fetch(ivec2(n.x, c.y)), fetch(ivec2(c.x, n.y)), fetch(n));
  if (t[0] == 0u) return 0u;
  int wt[4] = int[4]((256 - w.x) * (256 - w.y), w.x * (256 - w.y), (256 - w.x) * w.y, w.x * w.y);
  int sum = 0, masked = 0;
  ivec3 rgb = ivec3(0);
  for (int i = 0; i < 4; i++) {
    if (t[i] == 0u) continue;
    sum += wt[i];
    rgb += ivec3(int(t[i] & 31u), int((t[i] >> 5) & 31u), int((t[i] >> 10) & 31u)) * wt[i];
    if ((t[i] & 0x8000u) != 0u) masked += wt[i];
  }
  if (sum <= 0) return 0u;
  uint c5 = uint(rgb.r / sum) | (uint(rgb.g / sum) << 5) | (uint(rgb.b / sum) << 10);
  return 2 * masked >= sum ? c5 | 0x8000u : c5;
}
void main() {
  vec2 uvf = v_persp != 0 ? v_uv_persp : v_uv_affine;
  // The software filter samples at its pixel's corner, moved by half a pixel
  // less 1/64 in texels. This fragment's centre lies 1/64 of a native pixel
  // past that corner on each axis (the vertex shift).
  uint t;
  if (v_filter != 0) {
    vec2 nx = dFdx(v_native), ny = dFdy(v_native);
    vec2 corner = uvf - (abs(nx.x) > 0.0 ? dFdx(uvf) / nx.x : vec2(0.0)) / 64.0 -
                  (abs(ny.y) > 0.0 ? dFdy(uvf) / ny.y : vec2(0.0)) / 64.0;
    t = fetch_bilinear(corner + vec2(0.5 * abs(nx.x) - 1.0 / 64.0));
  } else {
    t = fetch(ivec2(floor(uvf)));
  }
  bool stp = (t & 0x8000u) != 0u;
  vec3 k = vec3(float(t & 31u), float((t >> 5) & 31u), float((t >> 10) & 31u));
  if (v_hd_mode != 0) {
    // Replacement image: the sampled texel (keeping its sub-texel position)
    // mapped through the replaced area, nearest image pixel.
    vec2 texel = vec2(sample_texel(ivec2(floor(uvf)))) + fract(uvf);
    vec4 hd = texture(u_hd_texture, (texel - v_hd_source.xy) / max(v_hd_source.zw, vec2(1.0)));
    if (v_hd_mode == 1) {
      if (hd.a == 0.0 || t == 0u) discard;
    } else if (v_hd_mode == 2) {
      if (hd.a < 128.0 / 255.0) discard;
      stp = false;
    } else if (v_hd_mode == 4) {
      if (hd.a == 0.0) discard;
      stp = hd.a < 1.0;
    } else {
      stp = hd.a <= 242.0 / 255.0;
      if (hd == vec4(0.0) || (!stp && hd.rgb == vec3(0.0))) discard;
    }
    k = hd.rgb * 31.0;
  } else if (t == 0u) {
    discard;
  }
  if (u_semipass == 1 && stp) discard;
  if (u_semipass == 2 && !stp) discard;
  // Bloom-source marking keeps 3D fragments and additive ones (modes 1 and 3).
  if (u_bcls == 1 && v_pgxp3d == 0 && (v_semi & 7) != 2 && (v_semi & 7) != 4) discard;
  // The console modulates by the colour's 5-bit steps (interpolated ones
  // truncated): k * step / 16 lands on whole 5-bit values. Replacement
  // colours keep their full precision.
  vec3 m = v_hd_mode == 0 ? floor(v_col.rgb * 255.0 / 8.0 + 0.01) * 8.0 : v_col.rgb * 255.0;
  vec3 c = v_raw != 0 ? k : min(k * m / 128.0 + 0.001, vec3(31.0));
  if (v_hd_mode == 0) c = floor(c);
  if (u_dither != 0 && (v_semi & 8) != 0 && v_raw == 0 && v_hd_mode == 0) {
    ivec2 p = u_dither == 1 ? ivec2(v_native) : ivec2(gl_FragCoord.xy);
    float m = float(kDither[(p.y & 3) * 4 + (p.x & 3)]);
    c = clamp(floor((c * 8.0 + m) / 8.0), 0.0, 31.0);
  }
  vec3 rgb = u_accurate != 0 ? c * 8.0 / 255.0 : c / 31.0;
  float mask = (stp || u_maskset != 0) ? 1.0 : 0.0;
  float dst = 0.0;
  int mode = (v_semi & 7) - 1;
  if (u_semimode == 4 && mode >= 0 && stp) {
    dst = mode == 0 ? 0.5 : 1.0;
    if (mode == 0) rgb *= 0.5;
    if (mode == 3) rgb *= 0.25;
  }
  frag = vec4(rgb, mask);
  blend_factor = vec4(0.0, 0.0, 0.0, dst);
}
