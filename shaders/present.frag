#version 330 core
// Presentation filter: the sample (plain, sharp bilinear, bicubic or an area
// resolve for minification), then scanlines and gamma. The sample is chosen
// when the program is built (PRESENT_FILTER 0 to 3, one program each): a
// software rasteriser runs every side of a run-time branch for every pixel.
// Chroma smoothing of 24-bit movie frames is compiled in the same way
// (PRESENT_CHROMA 1, programs built on first use).
#ifndef PRESENT_FILTER
#define PRESENT_FILTER 0
#endif
#ifndef PRESENT_CHROMA
#define PRESENT_CHROMA 0
#endif
uniform sampler2D u_tex;
uniform vec4 u_uv_rect;
uniform vec2 u_tex_size;
uniform vec2 u_sharp_scale;  // output pixels per texel
uniform float u_gamma;
uniform int u_scanline;
uniform float u_scanline_strength;
uniform float u_scanline_lines;
uniform float u_scanline_scale;
// 5-bit channels of a VRAM surface are widened as the console's DAC does,
// (k << 3) | (k >> 2): 1 for the k*8/255 basis, 2 for k/31, 0 for 8-bit sources.
uniform int u_expand5;
in vec2 v_uv;
out vec4 frag;

#if PRESENT_FILTER != 0 || PRESENT_CHROMA != 0
vec2 box_lo() { return min(u_uv_rect.xy, u_uv_rect.zw); }
vec2 box_hi() { return max(u_uv_rect.xy, u_uv_rect.zw); }
#endif

#if PRESENT_CHROMA != 0
// The movie's colour difference averaged over the 3x3 texels around this
// one (weights (2-|i|)(2-|j|)), the brightness kept from the sample: the
// 4:2:0 blocks of a decoded movie lose their hard colour steps.
vec3 chroma_smooth(vec3 c, vec2 uv) {
  vec2 size = max(u_tex_size, vec2(1.0));
  vec2 centre = (floor(uv * size) + 0.5) / size;
  float cb = 0.0, cr = 0.0;
  for (int j = -1; j <= 1; j++) {
    for (int i = -1; i <= 1; i++) {
      float w = float((2 - abs(i)) * (2 - abs(j)));
      vec3 n = texture(u_tex, clamp(centre + vec2(float(i), float(j)) / size, box_lo(), box_hi())).rgb;
      cb += w * dot(n, vec3(-0.168736, -0.331264, 0.5));
      cr += w * dot(n, vec3(0.5, -0.418688, -0.081312));
    }
  }
  cb /= 16.0;
  cr /= 16.0;
  float y = dot(c, vec3(0.299, 0.587, 0.114));
  return clamp(vec3(y + 1.402 * cr, y - 0.344136 * cb - 0.714136 * cr, y + 1.772 * cb), 0.0, 1.0);
}
#endif

#if PRESENT_FILTER == 1
// Hard texel edges with at most one blended output pixel between texels.
vec4 sharp_bilinear(vec2 uv) {
  vec2 scale = max(u_sharp_scale, vec2(1.0));
  vec2 t = uv * u_tex_size;
  vec2 tf = floor(t);
  vec2 cd = (t - tf) - 0.5;
  vec2 band = 0.5 - 0.5 / scale;
  vec2 f = (cd - clamp(cd, -band, band)) * scale + 0.5;
  return texture(u_tex, clamp((tf + f) / u_tex_size, box_lo(), box_hi()));
}

#elif PRESENT_FILTER == 2
vec4 bicubic(vec2 uv) {
  vec2 s = uv * u_tex_size;
  vec2 t1 = floor(s - 0.5) + 0.5;
  vec2 f = s - t1;
  vec2 w0 = f * (-0.5 + f * (1.0 - 0.5 * f));
  vec2 w1 = 1.0 + f * f * (-2.5 + 1.5 * f);
  vec2 w2 = f * (0.5 + f * (2.0 - 1.5 * f));
  vec2 w3 = f * f * (-0.5 + 0.5 * f);
  vec2 w12 = w1 + w2;
  vec2 t0 = (t1 - 1.0) / u_tex_size;
  vec2 t3 = (t1 + 2.0) / u_tex_size;
  vec2 t12 = (t1 + w2 / w12) / u_tex_size;
  vec4 c = vec4(0.0);
  c += texture(u_tex, vec2(t0.x, t0.y)) * w0.x * w0.y;
  c += texture(u_tex, vec2(t12.x, t0.y)) * w12.x * w0.y;
  c += texture(u_tex, vec2(t3.x, t0.y)) * w3.x * w0.y;
  c += texture(u_tex, vec2(t0.x, t12.y)) * w0.x * w12.y;
  c += texture(u_tex, vec2(t12.x, t12.y)) * w12.x * w12.y;
  c += texture(u_tex, vec2(t3.x, t12.y)) * w3.x * w12.y;
  c += texture(u_tex, vec2(t0.x, t3.y)) * w0.x * w3.y;
  c += texture(u_tex, vec2(t12.x, t3.y)) * w12.x * w3.y;
  c += texture(u_tex, vec2(t3.x, t3.y)) * w3.x * w3.y;
  return c;
}

#elif PRESENT_FILTER == 3
// Average of every texel an output pixel covers when shrinking.
vec4 area_resolve(vec2 uv) {
  vec2 fp = 1.0 / max(u_sharp_scale, vec2(0.000001));
  vec2 n = clamp(ceil(fp * 0.5), vec2(1.0), vec2(8.0));
  vec2 stp = fp / n;
  vec2 base = uv * u_tex_size - 0.5 * fp + 0.5 * stp;
  vec4 c = vec4(0.0);
  for (int j = 0; j < 8; j++) {
    if (float(j) >= n.y) break;
    for (int i = 0; i < 8; i++) {
      if (float(i) >= n.x) break;
      vec2 p = (base + vec2(float(i), float(j)) * stp) / u_tex_size;
      c += texture(u_tex, clamp(p, box_lo(), box_hi()));
    }
  }
  return c / (n.x * n.y);
}

#endif

vec3 scanlines(vec3 c, float v) {
  float gate = clamp(u_scanline_scale - 1.0, 0.0, 1.0);
  if (u_scanline == 0 || gate == 0.0) return c;
  float beam = sin(3.14159265 * fract(v * u_scanline_lines));
  return c * (1.0 - u_scanline_strength * gate * (1.0 - beam));
}

void main() {
#if PRESENT_FILTER == 1
  vec4 s = sharp_bilinear(v_uv);
#elif PRESENT_FILTER == 2
  vec4 s = bicubic(v_uv);
#elif PRESENT_FILTER == 3
  vec4 s = area_resolve(v_uv);
#else
  vec4 s = texture(u_tex, v_uv);
#endif
  vec3 c = s.rgb;
  if (u_expand5 != 0) {
    vec3 k = u_expand5 == 1 ? c * 255.0 / 8.0 : c * 31.0;
    vec3 kr = floor(k + 0.5);
    vec3 exact = (kr * 8.0 + floor(kr / 4.0)) / 255.0;
    c = mix(k * 8.25 / 255.0, exact, step(abs(k - kr), vec3(0.01)));
  }
#if PRESENT_CHROMA != 0
  c = chroma_smooth(c, v_uv);
#endif
  c = scanlines(c, v_uv.y);
  if (u_gamma > 0.0 && u_gamma != 1.0) c = pow(max(c, vec3(0.0)), vec3(1.0 / u_gamma));
  frag = vec4(c, 1.0);
}
