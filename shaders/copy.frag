#version 330 core
// Copies texels at integer positions; u_stp_pass picks the texels by their
// mask bit (alpha >= 0.5): 1 only clear, 2 only set, 0 all.
uniform sampler2D u_src;
uniform int u_stp_pass;
uniform int u_maskset;
uniform int u_src_div;
uniform ivec2 u_src_off;
out vec4 frag;
void main() {
  ivec2 p = ivec2(gl_FragCoord.xy) / max(u_src_div, 1) + u_src_off;
  vec4 t = texelFetch(u_src, p, 0);
  bool mask = t.a >= 0.5;
  if (u_stp_pass == 1 && mask) discard;
  if (u_stp_pass == 2 && !mask) discard;
  frag = vec4(t.rgb, (mask || u_maskset != 0) ? 1.0 : 0.0);
}
