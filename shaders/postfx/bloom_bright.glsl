uniform float u_thr;

void main() {
    // The pass runs at a quarter size: four mask taps cover its footprint.
    vec2 d = 0.25 / u_size;
    float m = 0.25 * (texture(u_mask, v_uv + vec2(-d.x, -d.y)).r + texture(u_mask, v_uv + vec2(d.x, -d.y)).r +
                      texture(u_mask, v_uv + vec2(-d.x, d.y)).r + texture(u_mask, v_uv + d).r);
    vec3 c = texture(u_tex, v_uv).rgb * m;
    float l = max(c.r, max(c.g, c.b));
    const float k = 0.15;
    float s = clamp(l - u_thr + k, 0.0, 2.0 * k);
    s = s * s / (4.0 * k + 1e-5);
    o = vec4(c * max(s, l - u_thr) / max(l, 1e-4), 1.0);
}
