#version 330 core
// A scaled surface filled from a native image by pixel replication.
uniform sampler2D u_src;
uniform int u_s;
out vec4 frag;
void main() {
  ivec2 c = ivec2(gl_FragCoord.xy);
  frag = texelFetch(u_src, c / u_s, 0);
}
