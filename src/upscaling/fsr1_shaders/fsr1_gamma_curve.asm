// Gamma curve, 8 x 8 threads a group. For p inside outSize.xy and each of r, g, b of c = src[p]:
// a 17-point piecewise-linear curve whose points are the 16 floats of con0-con3 (cb0[0-3]) and
// rcasCon.x (cb0[4].x, an f32). i = min(uint(c x 16), 15) (negative values and NaN give 0),
// t = c x 16 - i, result point[i] + t x (point[i + 1] - point[i]). Alpha is kept.
// Point k is component k & 3 of cb0[k >> 2], picked with an integer mask so its bits are exact.
cs_5_0
dcl_globalFlags refactoringAllowed
dcl_constantbuffer cb0[6], dynamicIndexed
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
  ld r1.xyzw, r0.xyzw, t0.xyzw
  mul r2.xyz, r1.xyzx, l(16.0, 16.0, 16.0, 0.0)      // c x 16
  max r3.xyz, r2.xyzx, l(0.0, 0.0, 0.0, 0.0)
  ftou r3.xyz, r3.xyzx
  umin r3.xyz, r3.xyzx, l(15, 15, 15, 15)            // i
  utof r4.xyz, r3.xyzx
  add r2.xyz, r2.xyzx, -r4.xyzx                      // t
  // channel x
  ushr r5.x, r3.x, l(2)                        // vector of point r3.x
  and r5.y, r3.x, l(3)                         // its component
  ieq r6.xyzw, r5.yyyy, l(0, 1, 2, 3)
  and r6.xyzw, r6.xyzw, cb0[r5.x].xyzw
  or r6.xy, r6.xyxx, r6.zwzz
  or r7.x, r6.x, r6.y
  iadd r3.w, r3.x, l(1)
  ushr r5.x, r3.w, l(2)                        // vector of point r3.w
  and r5.y, r3.w, l(3)                         // its component
  ieq r6.xyzw, r5.yyyy, l(0, 1, 2, 3)
  and r6.xyzw, r6.xyzw, cb0[r5.x].xyzw
  or r6.xy, r6.xyxx, r6.zwzz
  or r7.y, r6.x, r6.y
  add r7.y, r7.y, -r7.x                      // point[i + 1] - point[i]
  mul r7.y, r2.x, r7.y
  add r1.x, r7.x, r7.y
  // channel y
  ushr r5.x, r3.y, l(2)                        // vector of point r3.y
  and r5.y, r3.y, l(3)                         // its component
  ieq r6.xyzw, r5.yyyy, l(0, 1, 2, 3)
  and r6.xyzw, r6.xyzw, cb0[r5.x].xyzw
  or r6.xy, r6.xyxx, r6.zwzz
  or r7.x, r6.x, r6.y
  iadd r3.w, r3.y, l(1)
  ushr r5.x, r3.w, l(2)                        // vector of point r3.w
  and r5.y, r3.w, l(3)                         // its component
  ieq r6.xyzw, r5.yyyy, l(0, 1, 2, 3)
  and r6.xyzw, r6.xyzw, cb0[r5.x].xyzw
  or r6.xy, r6.xyxx, r6.zwzz
  or r7.y, r6.x, r6.y
  add r7.y, r7.y, -r7.x                      // point[i + 1] - point[i]
  mul r7.y, r2.y, r7.y
  add r1.y, r7.x, r7.y
  // channel z
  ushr r5.x, r3.z, l(2)                        // vector of point r3.z
  and r5.y, r3.z, l(3)                         // its component
  ieq r6.xyzw, r5.yyyy, l(0, 1, 2, 3)
  and r6.xyzw, r6.xyzw, cb0[r5.x].xyzw
  or r6.xy, r6.xyxx, r6.zwzz
  or r7.x, r6.x, r6.y
  iadd r3.w, r3.z, l(1)
  ushr r5.x, r3.w, l(2)                        // vector of point r3.w
  and r5.y, r3.w, l(3)                         // its component
  ieq r6.xyzw, r5.yyyy, l(0, 1, 2, 3)
  and r6.xyzw, r6.xyzw, cb0[r5.x].xyzw
  or r6.xy, r6.xyxx, r6.zwzz
  or r7.y, r6.x, r6.y
  add r7.y, r7.y, -r7.x                      // point[i + 1] - point[i]
  mul r7.y, r2.z, r7.y
  add r1.z, r7.x, r7.y
  store_uav_typed u0.xyzw, vThreadID.xyyy, r1.xyzw
endif
ret
