// To display space, 8 x 8 threads a group. For p inside outSize.xy and each of r, g, b of
// src[p]: x = max(c, 0) x con0.x, t = x / (x + 1), then the sRGB encoding: 12.92 t when
// t <= 0.0031308, else 1.055 t^(1/2.4) - 0.055 (the power through log2 and exp2). Alpha is kept.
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
  ld r1.xyzw, r0.xyzw, t0.xyzw
  max r2.xyz, r1.xyzx, l(0.0, 0.0, 0.0, 0.0)
  mul r2.xyz, r2.xyzx, cb0[0].xxxx                   // x
  add r3.xyz, r2.xyzx, l(1.0, 1.0, 1.0, 0.0)
  div r2.xyz, r2.xyzx, r3.xyzx                       // t
  mul r3.xyz, r2.xyzx, l(12.92, 12.92, 12.92, 0.0)
  log r4.xyz, r2.xyzx
  mul r4.xyz, r4.xyzx, l(0.41666666, 0.41666666, 0.41666666, 0.0)
  exp r4.xyz, r4.xyzx
  mul r4.xyz, r4.xyzx, l(1.055, 1.055, 1.055, 0.0)
  add r4.xyz, r4.xyzx, l(-0.055, -0.055, -0.055, 0.0)
  ge r5.xyz, l(0.0031308, 0.0031308, 0.0031308, 0.0), r2.xyzx
  movc r1.xyz, r5.xyzx, r3.xyzx, r4.xyzx
  store_uav_typed u0.xyzw, vThreadID.xyyy, r1.xyzw
endif
ret
