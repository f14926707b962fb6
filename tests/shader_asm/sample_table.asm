// Thread (x, y) samples the 4 x 4 texture at t0 (through a table) at the centre of texel
// (x, y), level 0, with the point sampler s0, and writes its four channels scaled back to bytes
// (r in the low byte) as one word at byte 4 x (4 y + x) of the raw UAV u0.
cs_5_0
dcl_globalFlags refactoringAllowed
dcl_sampler s0, mode_default
dcl_resource_texture2d (float,float,float,float) t0
dcl_uav_raw u0
dcl_input vThreadID.xy
dcl_temps 3
dcl_thread_group 4, 4, 1
utof r0.xy, vThreadID.xyxx
add r0.xy, r0.xyxx, l(0.5, 0.5, 0, 0)
mul r0.xy, r0.xyxx, l(0.25, 0.25, 0, 0)
sample_l r1.xyzw, r0.xyxx, t0.xyzw, s0, l(0.0)
mad r1.xyzw, r1.xyzw, l(255.0, 255.0, 255.0, 255.0), l(0.5, 0.5, 0.5, 0.5)
ftou r1.xyzw, r1.xyzw
ishl r1.yzw, r1.yyzw, l(0, 8, 16, 24)
or r1.x, r1.x, r1.y
or r1.x, r1.x, r1.z
or r1.x, r1.x, r1.w
imad r2.x, vThreadID.y, l(4), vThreadID.x
ishl r2.x, r2.x, l(2)
store_raw u0.x, r2.x, r1.x
ret
