#version 330
uniform sampler2D u_src; uniform sampler2D u_z; uniform sampler2D u_prev; uniform int u_has_prev;
uniform ivec2 u_zsize; uniform vec2 u_org; uniform vec2 u_srcorg; uniform float u_S; uniform int u_dbg; out vec4 frag;
void main(){ vec2 p=(gl_FragCoord.xy-u_org)/u_S;
  vec4 z=texelFetch(u_z, clamp(ivec2(p*2.0), ivec2(0), u_zsize-1), 0);
  ivec2 t=ivec2(gl_FragCoord.xy-u_org+u_srcorg*u_S);
  if(u_dbg==2){ frag=vec4(z.y==1.0?0.0:1.0, z.y==2.0?1.0:0.0, z.y==3.0?1.0:(z.y==0.0?0.5:0.0), 1.0); return; }
  if(z.y>2.5){ frag = u_has_prev==1 ? texelFetch(u_prev, t, 0) : texelFetch(u_src, t, 0); return; }
  if(z.y>0.5) discard;
  frag=texelFetch(u_src, t, 0); }
