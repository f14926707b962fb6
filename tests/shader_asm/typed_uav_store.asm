// Over a float4 texture UAV at u0 (read through a table), for each texel (x, y) inside the
// size cb0[0].yz (as integers): (x / 16, y / 16 x cb0[0].x, x + y, 1). Texels outside are left
// as they were.
cs_5_0
dcl_constantbuffer cb0[1], immediateIndexed
dcl_uav_typed_texture2d (float,float,float,float) u0
dcl_input vThreadID.xy
dcl_temps 2
dcl_thread_group 8, 8, 1
ult r0.xy, vThreadID.xyxx, cb0[0].yzyy
and r0.x, r0.x, r0.y
if_nz r0.x
  utof r0.xy, vThreadID.xyxx
  mul r1.xy, r0.xyxx, l(0.0625, 0.0625, 0, 0)
  mul r1.y, r1.y, cb0[0].x
  add r1.z, r0.x, r0.y
  mov r1.w, l(1.0)
  store_uav_typed u0.xyzw, vThreadID.xyyy, r1.xyzw
endif
ret
