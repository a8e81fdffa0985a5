#version 330
uniform sampler2D u_z; uniform ivec2 u_zsize; uniform float u_zs;
uniform ivec2 u_grid; uniform vec2 u_size; uniform vec2 u_ox;
uniform vec4 u_view[4]; uniform vec4 u_M[12];
out vec2 v_src; out float v_bad;
vec4 zat(ivec2 g){ return texelFetch(u_z, clamp(ivec2(vec2(g)*u_zs), ivec2(0), u_zsize-1), 0); }
void main(){
  int id=gl_VertexID, cell=id/6, c=id-cell*6;
  int cw=u_grid.x-1; ivec2 base=ivec2(cell-(cell/cw)*cw, cell/cw);
  ivec2 o = (c==0)?ivec2(0,0):(c==1||c==3)?ivec2(1,0):(c==2||c==5)?ivec2(0,1):ivec2(1,1);
  ivec2 gp=base+o; vec2 p=vec2(gp);
  float zmin=1e30, zmax=0.0; float bad=0.0; float v0=-1.0;
  for(int k=0;k<4;k++){ vec4 q=zat(base+ivec2(k&1,k>>1));
    if(q.y<0.5||q.y>1.5||q.x<=0.0){bad=1.0;} else { float Z=1.0/q.x; zmin=min(zmin,Z); zmax=max(zmax,Z);
      if(v0<0.0) v0=q.z; else if(q.z!=v0) bad=1.0; } }
  if(zmax>zmin*1.06+4.0) bad=1.0;
  vec4 z=zat(gp); vec2 np=p; float depth=1.0;
  if(bad<0.5){
    int vi=int(z.z+0.5); vec4 V=u_view[vi]; float Z=1.0/z.x; vec2 rel=p-u_ox;
    vec3 P=vec3((rel.x-V.x)*Z/V.z,(rel.y-V.y)*Z/V.z,Z);
    vec4 r0=u_M[vi*3], r1=u_M[vi*3+1], r2=u_M[vi*3+2];
    vec3 Pt=vec3(dot(r0.xyz,P)+r0.w, dot(r1.xyz,P)+r1.w, dot(r2.xyz,P)+r2.w);
    Pt.z=max(Pt.z, max(16.0, 0.25*Z));
    np=vec2(V.z*Pt.x/Pt.z+V.x, V.z*Pt.y/Pt.z+V.y)+u_ox;
    depth=clamp(Pt.z/262144.0, 0.0, 1.0);
  }
  v_bad=bad; v_src=p;
  gl_Position=vec4(np.x/u_size.x*2.0-1.0, np.y/u_size.y*2.0-1.0, depth*2.0-1.0, 1.0);
}
