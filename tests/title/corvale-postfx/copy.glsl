void main() { o = vec4(texture(u_tex, v_uv).rgb, 1.0); }
