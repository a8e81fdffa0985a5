#version 330 core
// Stencil from alpha: only texels with the mask bit survive (used with
// stencil writes to rebuild the mask stencil).
uniform sampler2D u_src;
uniform ivec2 u_off;
out vec4 frag;
void main() {
  vec4 t = texelFetch(u_src, ivec2(gl_FragCoord.xy) - u_off, 0);
  if (t.a < 0.5) discard;
  frag = vec4(0.0);
}
