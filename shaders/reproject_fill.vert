#version 330
void main(){ vec2 q=vec2((gl_VertexID==1)?3.0:-1.0, (gl_VertexID==2)?3.0:-1.0);
  gl_Position=vec4(q,0.0,1.0); }
