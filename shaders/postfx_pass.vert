#version 330
out vec2 v_uv;
uniform vec4 u_uv_rect;
void main(){ vec2 p = vec2((gl_VertexID<<1)&2, gl_VertexID&2);
  v_uv = vec2(mix(u_uv_rect.x,u_uv_rect.z,p.x),
              mix(u_uv_rect.y,u_uv_rect.w,1.0-p.y));
  gl_Position = vec4(p*2.0-1.0,0.0,1.0); }
