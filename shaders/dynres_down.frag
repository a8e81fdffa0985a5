#version 330 core
// One native pixel from the top-left sample of its block on the scaled surface.
uniform sampler2D u_hr;
uniform int u_s;
out vec4 frag;
void main() {
  ivec2 c = ivec2(gl_FragCoord.xy);
  frag = texelFetch(u_hr, c * u_s, 0);
}
