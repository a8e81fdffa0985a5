#version 330 core
// One triangle over the whole target from the vertex id alone; v_uv runs
// over u_uv_rect (x0, y0, x1, y1) across the target.
uniform vec4 u_uv_rect;
out vec2 v_uv;
void main() {
  vec2 p = vec2(float((gl_VertexID << 1) & 2), float(gl_VertexID & 2));
  v_uv = u_uv_rect.xy + p * (u_uv_rect.zw - u_uv_rect.xy);
  gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0);
}
