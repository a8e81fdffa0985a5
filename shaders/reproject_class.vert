#version 330
layout(location=0) in vec4 a;
layout(location=1) in float av;
uniform vec2 u_size;
out float v_iz; flat out float v_id; flat out float v_view;
void main(){ v_iz=a.z; v_id=a.w; v_view=av;
  gl_Position=vec4(a.x/u_size.x*2.0-1.0, a.y/u_size.y*2.0-1.0, 0.0, 1.0); }
