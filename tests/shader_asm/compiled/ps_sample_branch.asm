// ps_sample_branch.hlsl as Wine's compiler makes it, in the text its D3DDisassemble prints, except that
// conditions are written with the four-component swizzle that compiler encodes.
ps_5_0
dcl_constantBuffer cb0[2], immediateIndexed
dcl_sampler s0
dcl_resource_texture2d(float,float,float,float) t0
dcl_input_ps_siv linear v0.xyzw, position
dcl_output o0.xyzw
dcl_temps 7
mov r0.xyzw, v0.xyzw
mov r1.xyzw, cb0[1].xyzw
mov r2.xyzw, cb0[0].xyzw
mov r3.xy, r0.xyxx
mov r3.zw, r2.xxxy
mul r3.xy, r3.xyxx, r3.zwxx
sample r3.xyzw, r3.xyxx, t0.xyzw, s0
mov r4.xyzw, r3.xyzw
mov r0.xy, r0.xyxx
mov r0.z, l(0.00000000e+00)
mov r0.w, r0.x
ftoi r0.w, r0.w
mov r5.x, l(0.00000000e+00)
mov r5.x, r0.w
mov r0.x, r0.yxxx
ftoi r0.x, r0.x
mov r0.y, l(1.40129846e-45)
mov r5.y, r0.x
mov r0.x, l(2.80259693e-45)
mov r5.z, r0.z
mov r0.xyz, r5.xyzx
ld r0.xyzw, r0.xyxz, t0.xyzw
mov r5.xyz, r3.xyzx
mov r6.xyz, r1.xyzx
dp3 r5.x, r5.xyzx, r6.xyzx
mov r2.x, r2.zxxx
mov r2.x, |r2.x|
add r2.x, r5.x, r2.x
mov r2.y, l(5.00000000e-01)
lt r2.y, r2.y, r2.x
if_nz r2.yyyy
    mul r5.xyzw, r3.xyzw, r0.xyzw
    mov_sat r5.xyzw, r5.xyzw
    mov r4.xyzw, r5.xyzw
else
    max r0.xyzw, r3.xyzw, r0.xyzw
    mov r4.xyzw, r0.xyzw
endif
mov r0.xyzw, r4.xyzw
round_ni r2.y, r2.x
mov r2.z, r1.xxwx
mov r2.w, r1.xxxz
mul r2.z, r2.z, r2.w
mov r1.x, r1.x
mov r1.x, -r1.x
mov r1.y, l(0.00000000e+00)
mov r3.x, r2.x
mov r1.y, l(1.40129846e-45)
mov r3.y, r2.y
mov r1.y, l(2.80259693e-45)
mov r3.z, r2.z
mov r1.y, l(4.20389539e-45)
mov r3.w, r1.x
mov r1.xyzw, r3.xyzw
add r0.xyzw, r0.xyzw, r1.xyzw
mov o0.xyzw, r0.xyzw
ret
