// From display space, 8 x 8 threads a group, the inverse of the to-display pass. For p inside
// outSize.xy and each of r, g, b of c = src[p]: the sRGB decoding x = c / 12.92 when
// c <= 0.04045, else ((c + 0.055) / 1.055)^2.4 (through log2 and exp2); then
// x / max(1 - x, 2^-10) / con0.x. Alpha is kept.
cs_5_0
dcl_globalFlags refactoringAllowed
dcl_constantbuffer cb0[6], immediateIndexed
dcl_resource_texture2d (float,float,float,float) t0
dcl_uav_typed_texture2d (float,float,float,float) u0
dcl_input vThreadID.xy
dcl_temps 5
dcl_thread_group 8, 8, 1
ult r0.xy, vThreadID.xyxx, cb0[5].xyxx        // inside outSize.xy
and r0.x, r0.x, r0.y
if_nz r0.x
  mov r0.xy, vThreadID.xyxx
  mov r0.zw, l(0, 0, 0, 0)
  ld r1.xyzw, r0.xyzw, t0.xyzw
  div r2.xyz, r1.xyzx, l(12.92, 12.92, 12.92, 1.0)
  add r3.xyz, r1.xyzx, l(0.055, 0.055, 0.055, 0.0)
  div r3.xyz, r3.xyzx, l(1.055, 1.055, 1.055, 1.0)
  log r3.xyz, r3.xyzx
  mul r3.xyz, r3.xyzx, l(2.4, 2.4, 2.4, 0.0)
  exp r3.xyz, r3.xyzx
  ge r4.xyz, l(0.04045, 0.04045, 0.04045, 0.0), r1.xyzx
  movc r2.xyz, r4.xyzx, r2.xyzx, r3.xyzx             // x
  add r3.xyz, -r2.xyzx, l(1.0, 1.0, 1.0, 0.0)
  max r3.xyz, r3.xyzx, l(0.0009765625, 0.0009765625, 0.0009765625, 0.0)
  div r2.xyz, r2.xyzx, r3.xyzx
  div r1.xyz, r2.xyzx, cb0[0].xxxx
  store_uav_typed u0.xyzw, vThreadID.xyyy, r1.xyzw
endif
ret
