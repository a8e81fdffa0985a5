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
vec3 rgb5(uint t) { return vec3(float(t & 31u), float((t >> 5) & 31u), float((t >> 10) & 31u)); }
uint pack5(vec3 c) {
  uvec3 k = uvec3(clamp(floor(c + 0.5), 0.0, 31.0));
  return k.r | (k.g << 5) | (k.b << 10);
}
// A texel at an integer position that is first held inside the sampling
// bounds (without a texture window), so a footprint left of u = 0 cannot
// pick up u = 255.
uint fetch_stable(ivec2 p) {
  if ((v_twin & 1023) == 0) p = clamp(p, v_limits.xy, v_limits.zw);
  return fetch(p);
}
// Stable filtering: bilinear taps spread over the pixel's footprint (at most
// 4 x 4), only texels as opaque and as semi-transparent as the nearest one.
uint filter_stable(vec2 uv, vec2 dx, vec2 dy) {
  uint base = fetch_stable(ivec2(floor(uv)));
  if (base == 0u) return 0u;
  uint stp = base & 0x8000u;
  float lx = length(dx), ly = length(dy);
  if (lx > 8.0) dx *= 8.0 / lx;
  if (ly > 8.0) dy *= 8.0 / ly;
  int nx = int(clamp(ceil(length(dx)), 1.0, 4.0)), ny = int(clamp(ceil(length(dy)), 1.0, 4.0));
  vec3 acc = vec3(0.0);
  float sum = 0.0;
  for (int j = 0; j < ny; j++)
    for (int i = 0; i < nx; i++) {
      vec2 p = uv + dx * ((float(i) + 0.5) / float(nx) - 0.5) + dy * ((float(j) + 0.5) / float(ny) - 0.5) - 0.5;
      vec2 f = floor(p), fr = p - f;
      ivec2 c = ivec2(f);
      for (int k = 0; k < 4; k++) {
        ivec2 o = ivec2(k & 1, k >> 1);
        uint t = fetch_stable(c + o);
        if (t == 0u || (t & 0x8000u) != stp) continue;
        float w = (o.x == 1 ? fr.x : 1.0 - fr.x) * (o.y == 1 ? fr.y : 1.0 - fr.y);
        acc += rgb5(t) * w;
        sum += w;
      }
    }
  return sum < 1e-5 ? base : pack5(acc / sum) | stp;
}
// Colour distance of the edge-directed filter (YUV weighted, transparency
// counted apart).
float cdist(uint a, uint b) {
  vec3 d = (rgb5(a) - rgb5(b)) / 31.0;
  float y = dot(d, vec3(0.299, 0.587, 0.114)), u = dot(d, vec3(-0.169, -0.331, 0.5)),
        v = dot(d, vec3(0.5, -0.419, -0.081));
  return 48.0 * abs(y) + 7.0 * abs(u) + 6.0 * abs(v) + (((a == 0u) != (b == 0u)) ? 64.0 : 0.0);
}
// Edge-directed magnification: inside a texel's quadrant the colour moves
// towards the neighbour across a detected diagonal edge; elsewhere, and below
// 2x magnification, the nearest texel.
uint filter_edge(vec2 uv, vec2 dx, vec2 dy) {
  vec2 fw = abs(dx) + abs(dy);
  ivec2 e = ivec2(floor(uv));
  uint E = fetch(e);
  if (E == 0u || max(fw.x, fw.y) >= 0.5) return E;
  vec2 fr = fract(uv);
  ivec2 s = ivec2(fr.x < 0.5 ? -1 : 1, fr.y < 0.5 ? -1 : 1);
  uint F = fetch(e + s * ivec2(1, 0)), H = fetch(e + s * ivec2(0, 1)), I = fetch(e + s);
  if (E == F || E == H) return E;
  uint B = fetch(e + s * ivec2(0, -1)), C = fetch(e + s * ivec2(1, -1)), D = fetch(e + s * ivec2(-1, 0)),
       G = fetch(e + s * ivec2(-1, 1)), F4 = fetch(e + s * ivec2(2, 0)), I4 = fetch(e + s * ivec2(2, 1)),
       H5 = fetch(e + s * ivec2(0, 2)), I5 = fetch(e + s * ivec2(1, 2));
  float we = cdist(E, C) + cdist(E, G) + cdist(I, H5) + cdist(I, F4) + 4.0 * cdist(H, F);
  float wi = cdist(H, D) + cdist(H, I5) + cdist(F, I4) + cdist(F, B) + 4.0 * cdist(E, I);
  if (!(we < wi)) return E;
  uint p = cdist(E, F) <= cdist(E, H) ? F : H;
  if (p == 0u) return E;
  vec2 l = abs(fr - 0.5) + 0.5;
  float m = clamp((l.x + l.y - 1.5) / max(fw.x + fw.y, 1e-3) + 0.5, 0.0, 1.0);
  return pack5(mix(rgb5(E), rgb5(p), m)) | (E & 0x8000u);
}
// Level of detail: under minification, boxes of texels along the footprint's
// major axis (at most u_aniso of them, 64 texels in all), averaged over the
// texels as semi-transparent as the base one.
uint lod_sample(uint base, vec2 uv, vec2 dx, vec2 dy) {
  float lx = length(dx), ly = length(dy);
  float major = max(lx, ly), minor = max(min(lx, ly), 1e-3);
  if (base == 0u || major <= 1.0) return base;
  vec2 axis = lx >= ly ? dx : dy;
  int n = int(clamp(ceil(major / minor), 1.0, float(max(u_aniso, 1))));
  int k = int(clamp(ceil(max(minor, major / float(n))), 1.0, 8.0));
  while (k > 1 && n * k * k > 64) k--;
  uint stp = base & 0x8000u;
  vec3 acc = vec3(0.0);
  float count = 0.0;
  for (int i = 0; i < n; i++) {
    vec2 centre = uv + axis * ((float(i) + 0.5) / float(n) - 0.5) - 0.5 * float(k - 1);
    for (int by = 0; by < k; by++)
      for (int bx = 0; bx < k; bx++) {
        uint t = fetch(ivec2(floor(centre + vec2(bx, by))));
        if (t == 0u || (t & 0x8000u) != stp) continue;
        acc += rgb5(t);
        count += 1.0;
      }
  }
  return count == 0.0 ? base : pack5(acc / count) | stp;
}
void main() {
  vec2 uvf = v_persp != 0 ? v_uv_persp : v_uv_affine;
  vec2 dx = dFdx(uvf), dy = dFdy(uvf);
  vec2 nx = dFdx(v_native), ny = dFdy(v_native);
  // The software filter samples at its pixel's corner, moved by half a pixel
  // less 1/64 in texels. This fragment's centre lies 1/64 of a native pixel
  // past that corner on each axis (the vertex shift).
  vec2 corner = uvf - (abs(nx.x) > 0.0 ? dx / nx.x : vec2(0.0)) / 64.0 -
                (abs(ny.y) > 0.0 ? dy / ny.y : vec2(0.0)) / 64.0;
  vec2 shifted = corner + vec2(0.5 * abs(nx.x) - 1.0 / 64.0);
  int fmode = v_filter & 15;
  uint t;
  // The stable and edge-directed filters and level of detail are built into
  // a program of their own (VELDRUN_TEXTURE_FILTERS): a software GL runs
  // every branch, so batches without them stay on this lighter one.
  if (fmode == 1) t = fetch_bilinear(shifted);
#ifdef VELDRUN_TEXTURE_FILTERS
  else if (fmode == 2) t = filter_stable(shifted, dx, dy);
  else if (fmode == 3) t = filter_edge(uvf, dx, dy);
#endif
  else t = fetch(ivec2(floor(uvf)));
#ifdef VELDRUN_TEXTURE_FILTERS
  if ((v_filter & 16) != 0 && v_hd_mode == 0) t = lod_sample(t, uvf, dx, dy);
#endif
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
