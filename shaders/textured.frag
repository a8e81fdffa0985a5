#version 330 core
// Textured fragments: texel fetch through the page and palette from the raw
// VRAM words; dual-source output so one pass can blend per primitive.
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
noperspective in vec2 v_native;
layout(location = 0, index = 0) out vec4 frag;
layout(location = 0, index = 1) out vec4 blend_factor;
uint fetch(ivec2 uv) {
  uv = clamp(uv, v_limits.xy, v_limits.zw) & 255;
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
void main() {
  uint t = fetch(ivec2(floor(v_uv_affine)));
  if (t == 0u) discard;
  vec3 k = vec3(float(t & 31u), float((t >> 5) & 31u), float((t >> 10) & 31u));
  vec3 c = v_raw != 0 ? k : min(k * v_col.rgb * 255.0 / 128.0, vec3(31.0));
  c = floor(c);
  vec3 rgb = u_accurate != 0 ? c * 8.0 / 255.0 : c / 31.0;
  float mask = ((t & 0x8000u) != 0u || u_maskset != 0) ? 1.0 : 0.0;
  frag = vec4(rgb, mask);
  blend_factor = vec4(1.0);
}
