// Sharpen, 8 x 8 threads a group. For p inside outSize.xy: rgb = c + s x (c - a), where c =
// src[p], a the average of its left, right, upper and lower neighbours (((l + r) + u) + d) / 4,
// each clamped into outSize.xy, and s = rcasCon.x (cb0[4].x) read as an f32. Alpha is kept.
cs_5_0
dcl_globalFlags refactoringAllowed
dcl_constantbuffer cb0[6], immediateIndexed
dcl_resource_texture2d (float,float,float,float) t0
dcl_uav_typed_texture2d (float,float,float,float) u0
dcl_input vThreadID.xy
dcl_temps 8
dcl_thread_group 8, 8, 1
ult r0.xy, vThreadID.xyxx, cb0[5].xyxx        // inside outSize.xy
and r0.x, r0.x, r0.y
if_nz r0.x
  mov r0.xy, vThreadID.xyxx
  mov r0.zw, l(0, 0, 0, 0)
  iadd r1.xy, r0.xyxx, l(-1, -1, 0, 0)
  imax r1.xy, r1.xyxx, l(0, 0, 0, 0)                 // left column, upper row
  iadd r2.xy, cb0[5].xyxx, l(-1, -1, 0, 0)           // last column and row
  iadd r3.xy, r0.xyxx, l(1, 1, 0, 0)
  umin r3.xy, r3.xyxx, r2.xyxx                       // right column, lower row
  ld r4.xyzw, r0.xyzw, t0.xyzw                       // c
  mov r5.xyzw, r0.xyzw
  mov r5.x, r1.x
  ld r6.xyzw, r5.xyzw, t0.xyzw                       // left
  mov r5.x, r3.x
  ld r7.xyzw, r5.xyzw, t0.xyzw                       // right
  add r6.xyz, r6.xyzx, r7.xyzx
  mov r5.x, r0.x
  mov r5.y, r1.y
  ld r7.xyzw, r5.xyzw, t0.xyzw                       // upper
  add r6.xyz, r6.xyzx, r7.xyzx
  mov r5.y, r3.y
  ld r7.xyzw, r5.xyzw, t0.xyzw                       // lower
  add r6.xyz, r6.xyzx, r7.xyzx
  mul r6.xyz, r6.xyzx, l(0.25, 0.25, 0.25, 0.0)      // a
  add r6.xyz, r4.xyzx, -r6.xyzx
  mul r6.xyz, r6.xyzx, cb0[4].xxxx
  add r4.xyz, r4.xyzx, r6.xyzx
  store_uav_typed u0.xyzw, vThreadID.xyyy, r4.xyzw
endif
ret
