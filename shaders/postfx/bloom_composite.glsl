uniform float u_strength;

void main() {
    // The mask covers the whole target; the picture starts at u_org inside it.
    if (texelFetch(u_mask, ivec2(gl_FragCoord.xy) - ivec2(u_org), 0).r < 0.5) discard;
    o = vec4(clamp(texture(u_bloom, v_uv).rgb * u_strength, 0.0, 1.0), 0.0);
}
