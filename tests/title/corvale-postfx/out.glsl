void main() {
  float m = texelFetch(u_m, ivec2(gl_FragCoord.xy) - u_org, 0).r;
  o = vec4(texture(u_in, v_uv).rgb * m, 1.0);
}
