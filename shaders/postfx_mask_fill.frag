#version 330
in vec2 v_uv; out vec4 o; uniform float u_v;
void main(){ o = vec4(u_v); }
