// Two-channel view, 8 x 8 threads a group, for looking at two-channel images (motion vectors)
// or one channel (depth). For p inside outSize.xy the source texel is
// floor((p + 0.5) x rcasCon.zw / outSize.xy), computed exactly in integers as
// (2p + 1) x rcasCon.zw / (2 outSize.xy), clamped to the source size rcasCon.zw. When outSize.z is
// not 0 the source is read turned by 180 degrees (both axes mirrored). rcasCon.x is the mode: 0
// shows motion vectors v, negated when turned, as saturate(v.x k + 0.5, v.y k + 0.5, 0.5, 1)
// with the scale k = rcasCon.y read as an f32; any other mode one channel as
// saturate(v.x, v.x, v.x, 1).
cs_5_0
dcl_globalFlags refactoringAllowed
dcl_constantbuffer cb0[6], immediateIndexed
dcl_resource_texture2d (float,float,float,float) t0
dcl_uav_typed_texture2d (float,float,float,float) u0
dcl_input vThreadID.xy
dcl_temps 6
dcl_thread_group 8, 8, 1
ult r0.xy, vThreadID.xyxx, cb0[5].xyxx        // inside outSize.xy
and r0.x, r0.x, r0.y
if_nz r0.x
  mov r0.xy, vThreadID.xyxx
  mov r0.zw, l(0, 0, 0, 0)
  ishl r1.xy, r0.xyxx, l(1, 1, 0, 0)
  iadd r1.xy, r1.xyxx, l(1, 1, 0, 0)
  imul null, r1.xy, r1.xyxx, cb0[4].zwzz
  ishl r2.xy, cb0[5].xyxx, l(1, 1, 0, 0)
  udiv r1.xy, null, r1.xyxx, r2.xyxx
  iadd r2.xy, cb0[4].zwzz, l(-1, -1, 0, 0)           // last source column and row
  umin r1.xy, r1.xyxx, r2.xyxx
  if_nz cb0[5].z
    ineg r1.xy, r1.xyxx
    iadd r1.xy, r2.xyxx, r1.xyxx                     // mirrored
  endif
  mov r1.zw, l(0, 0, 0, 0)
  ld r3.xyzw, r1.xyzw, t0.xyzw                       // v
  ine r4.x, cb0[5].z, l(0)
  ieq r4.y, cb0[4].x, l(0)
  and r4.x, r4.x, r4.y
  if_nz r4.x
    mov r3.xy, -r3.xyxx
  endif
  if_z cb0[4].x
    mul r5.xy, r3.xyxx, cb0[4].yyyy
    add_sat r5.xy, r5.xyxx, l(0.5, 0.5, 0.0, 0.0)
    mov r5.zw, l(0.0, 0.0, 0.5, 1.0)
  else
    mov_sat r5.xyz, r3.xxxx
    mov r5.w, l(1.0)
  endif
  store_uav_typed u0.xyzw, vThreadID.xyyy, r5.xyzw
endif
ret
