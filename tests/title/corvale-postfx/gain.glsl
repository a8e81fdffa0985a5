uniform float u_gain;
void main() { o = vec4(texture(u_prev, v_uv).rgb * u_gain, 1.0); }
