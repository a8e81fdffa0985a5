#version 330
in float v_iz; flat in float v_id; flat in float v_view; out vec4 frag;
void main(){ frag=vec4(v_iz, v_id, v_view, 1.0); }
