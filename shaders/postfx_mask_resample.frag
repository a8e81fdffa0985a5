#version 330
in vec2 v_uv; out vec4 o; uniform sampler2D u_s;
uniform ivec4 u_src; uniform vec4 u_dst;
void main(){
  vec2 f = gl_FragCoord.xy;
  int sx = u_src.x + int(floor((f.x - u_dst.x) * float(u_src.z - u_src.x) / u_dst.y));
  int sy = u_src.y + int(floor((u_dst.z - f.y) * float(u_src.w - u_src.y) / u_dst.z));
  o = vec4(texelFetch(u_s, ivec2(sx, sy), 0).r);
}
