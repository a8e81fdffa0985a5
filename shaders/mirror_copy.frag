#version 330 core
// A texture copied with gamma and an optional sRGB-to-linear conversion (the
// VR desktop mirror's eye images).
in vec2 v_uv;
uniform sampler2D u_tex;
uniform float u_gamma;
uniform int u_linear;
out vec4 frag;
void main() {
  vec4 c = texture(u_tex, v_uv);
  if (u_gamma != 1.0) c.rgb = pow(max(c.rgb, vec3(0.0)), vec3(1.0 / u_gamma));
  if (u_linear != 0)
    c.rgb = mix(c.rgb / 12.92, pow((c.rgb + 0.055) / 1.055, vec3(2.4)), greaterThan(c.rgb, vec3(0.04045)));
  frag = c;
}
