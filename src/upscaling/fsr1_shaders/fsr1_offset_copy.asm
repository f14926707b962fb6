// Offset copy, 8 x 8 threads a group: dst[p] = src[p + (con0.x, con0.y)], the offset read as
// signed integers, for p inside outSize.xy. A source texel outside the source reads as zero.
// Constants (cb0, 24 words): con0 = cb0[0], con1-con3 = cb0[1-3], rcasCon = cb0[4],
// outSize = cb0[5].
cs_5_0
dcl_globalFlags refactoringAllowed
dcl_constantbuffer cb0[6], immediateIndexed
dcl_resource_texture2d (float,float,float,float) t0
dcl_uav_typed_texture2d (float,float,float,float) u0
dcl_input vThreadID.xy
dcl_temps 2
dcl_thread_group 8, 8, 1
ult r0.xy, vThreadID.xyxx, cb0[5].xyxx        // inside outSize.xy
and r0.x, r0.x, r0.y
if_nz r0.x
  mov r0.xy, vThreadID.xyxx
  mov r0.zw, l(0, 0, 0, 0)
  iadd r0.xy, r0.xyxx, cb0[0].xyxx
  ld r1.xyzw, r0.xyzw, t0.xyzw
  store_uav_typed u0.xyzw, vThreadID.xyyy, r1.xyzw
endif
ret
