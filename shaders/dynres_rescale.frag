#version 330 core
// Nearest resampling of a rectangle drawn at scale u_old to scale u_new,
// in exact integer steps so block edges land on whole texels.
uniform sampler2D u_src;
uniform int u_old;
uniform int u_new;
uniform ivec2 u_off;
uniform ivec2 u_src_off;
out vec4 frag;
void main() {
  ivec2 d = ivec2(gl_FragCoord.xy) - u_off;
  ivec2 b = d / u_new;
  ivec2 r = d - b * u_new;
  frag = texelFetch(u_src, u_src_off + b * u_old + (r * u_old) / u_new, 0);
}
