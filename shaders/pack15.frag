#version 330 core
// Packs the top-left sample of each native pixel's block into a 15-bit word
// with the mask bit.
uniform sampler2D u_hr;
uniform int u_scale;
out uint word;
void main() {
  ivec2 p = ivec2(gl_FragCoord.xy);
  vec4 c = texelFetch(u_hr, p * u_scale, 0);
  uvec3 k = uvec3(c.rgb * 255.0 + 0.5) >> 3;
  word = k.r | (k.g << 5) | (k.b << 10) | (c.a >= 0.5 ? 0x8000u : 0u);
}
