uniform vec2 u_dir;

void main() {
    // Nine taps in five samples: linear filtering merges each outer pair.
    vec2 st = u_dir * u_rcp;
    vec3 c = texture(u_tex, v_uv).rgb * 0.2270270;
    c += (texture(u_tex, v_uv + st * 1.3846154).rgb + texture(u_tex, v_uv - st * 1.3846154).rgb) * 0.3162162;
    c += (texture(u_tex, v_uv + st * 3.2307692).rgb + texture(u_tex, v_uv - st * 3.2307692).rgb) * 0.0702703;
    o = vec4(c, 1.0);
}
