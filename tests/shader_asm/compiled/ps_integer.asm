// ps_integer.hlsl as Wine's compiler makes it, in the text its D3DDisassemble prints, except that
// conditions are written with the four-component swizzle that compiler encodes.
ps_5_0
dcl_constantBuffer cb0[3], immediateIndexed
dcl_input_ps_siv linear v0.xyzw, position
dcl_output o0.xyzw
dcl_temps 4
mov r0.xyzw, v0.xyzw
mov r1.xyzw, cb0[2].xyzw
mov r2.xyzw, cb0[1].xyzw
mov r3.xyzw, cb0[0].xyzw
mov r0.x, r0.x
ftoi r0.x, r0.x
mov r0.y, r3.x
imul null, r0.x, r0.x, r0.y
mov r0.y, r3.xyxx
mov r0.z, l(2.80259693e-45)
ishl r0.y, r0.y, r0.z
iadd r0.x, r0.x, r0.y
mov r0.y, r2.x
mov r0.z, l(4.20389539e-45)
ushr r0.y, r0.y, r0.z
mov r0.z, r1.x
ftou r0.z, r0.z
mov r0.w, r3.xxxz
mov r1.x, r3.wxxx
ieq r0.w, r0.w, r1.x
itof r0.x, r0.x
mov r1.x, l(0.00000000e+00)
mov r1.x, r0.x
utof r0.x, r0.y
mov r0.y, l(1.40129846e-45)
mov r1.y, r0.x
utof r0.x, r0.z
mov r0.y, l(2.80259693e-45)
mov r1.z, r0.x
and r0.x, r0.w, l(1065353216)
mov r0.y, l(4.20389539e-45)
mov r1.w, r0.x
mov r0.xyzw, r1.xyzw
mov o0.xyzw, r0.xyzw
ret
