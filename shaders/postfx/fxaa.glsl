uniform float u_quality;

float fx_luma(vec3 c) { return dot(c, vec3(0.299, 0.587, 0.114)); }
float fx_at(vec2 uv) { return fx_luma(texture(u_tex, uv).rgb); }

void main() {
    vec4 centre = texture(u_tex, v_uv);
    float lc = fx_luma(centre.rgb);
    float ln = fx_at(v_uv + vec2(0.0, u_rcp.y));
    float ls = fx_at(v_uv - vec2(0.0, u_rcp.y));
    float le = fx_at(v_uv + vec2(u_rcp.x, 0.0));
    float lw = fx_at(v_uv - vec2(u_rcp.x, 0.0));
    float lmax = max(lc, max(max(ln, ls), max(le, lw)));
    float lmin = min(lc, min(min(ln, ls), min(le, lw)));
    float range = lmax - lmin;
    bool hq = u_quality > 0.5;
    // Flat areas stay untouched: no edge worth smoothing.
    if (range < max(hq ? 0.0417 : 0.0625, 0.125 * lmax)) {
        o = centre;
        return;
    }
    float lne = fx_at(v_uv + u_rcp);
    float lsw = fx_at(v_uv - u_rcp);
    float lnw = fx_at(v_uv + vec2(-u_rcp.x, u_rcp.y));
    float lse = fx_at(v_uv + vec2(u_rcp.x, -u_rcp.y));
    // Luma changing from row to row marks a horizontal edge, from column to
    // column a vertical one.
    float eh = abs(lnw + lsw - 2.0 * lw) + 2.0 * abs(ln + ls - 2.0 * lc) + abs(lne + lse - 2.0 * le);
    float ev = abs(lnw + lne - 2.0 * ln) + 2.0 * abs(lw + le - 2.0 * lc) + abs(lsw + lse - 2.0 * ls);
    bool horizontal = eh >= ev;
    float l1 = horizontal ? ls : lw;
    float l2 = horizontal ? ln : le;
    float g1 = abs(l1 - lc);
    float g2 = abs(l2 - lc);
    float across = horizontal ? u_rcp.y : u_rcp.x;
    float ledge;
    if (g1 >= g2) {
        across = -across;
        ledge = 0.5 * (l1 + lc);
    } else {
        ledge = 0.5 * (l2 + lc);
    }
    float gradient = 0.25 * max(g1, g2);
    vec2 euv = v_uv + (horizontal ? vec2(0.0, 0.5 * across) : vec2(0.5 * across, 0.0));
    vec2 along = horizontal ? vec2(u_rcp.x, 0.0) : vec2(0.0, u_rcp.y);
    // Walk along the edge both ways until the luma leaves the edge's level.
    vec2 p1 = euv - along;
    vec2 p2 = euv + along;
    float d1 = fx_at(p1) - ledge;
    float d2 = fx_at(p2) - ledge;
    bool done1 = abs(d1) >= gradient;
    bool done2 = abs(d2) >= gradient;
    int steps = hq ? 12 : 8;
    for (int i = 2; i <= steps; ++i) {
        if (done1 && done2) break;
        float m = i <= 4 ? 1.5 : (i <= 7 ? 2.0 : 4.0);
        if (!done1) {
            p1 -= along * m;
            d1 = fx_at(p1) - ledge;
            done1 = abs(d1) >= gradient;
        }
        if (!done2) {
            p2 += along * m;
            d2 = fx_at(p2) - ledge;
            done2 = abs(d2) >= gradient;
        }
    }
    float dist1 = horizontal ? v_uv.x - p1.x : v_uv.y - p1.y;
    float dist2 = horizontal ? p2.x - v_uv.x : p2.y - v_uv.y;
    bool nearer1 = dist1 < dist2;
    float dnear = min(dist1, dist2);
    float len = dist1 + dist2;
    // Only the end whose side of the edge differs from the centre's pulls the sample.
    bool pulls = ((nearer1 ? d1 : d2) < 0.0) != (lc - ledge < 0.0);
    float edge_off = pulls ? 0.5 - dnear / len : 0.0;
    float avg = (2.0 * (ln + ls + le + lw) + (lne + lnw + lse + lsw)) / 12.0;
    float s = clamp(abs(avg - lc) / range, 0.0, 1.0);
    s = (3.0 - 2.0 * s) * s * s;
    float off = max(edge_off, 0.75 * s * s);
    vec2 fuv = v_uv + (horizontal ? vec2(0.0, off * across) : vec2(off * across, 0.0));
    o = texture(u_tex, fuv);
}
