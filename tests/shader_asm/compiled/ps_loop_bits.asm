// ps_loop_bits.hlsl as Wine's compiler makes it, in the text its D3DDisassemble prints, except that
// conditions are written with the four-component swizzle that compiler encodes.
ps_5_0
dcl_constantBuffer cb0[2], immediateIndexed
dcl_output o0.xyzw
dcl_temps 5
mov r0.xyzw, cb0[1].xyzw
mov r1.xyzw, cb0[0].xyzw
mov r2.xyzw, l(0.00000000e+00, 0.00000000e+00, 0.00000000e+00, 0.00000000e+00)
mov r2.xyzw, r2.xyzw
mov r3.x, l(0.00000000e+00)
mov r3.x, r3.x
loop
    mov r3.y, r3.x
    mov r3.z, l(5.60519386e-45)
    ilt r3.y, r3.y, r3.z
    not r3.y, r3.y
    if_nz r3.yyyy
    endif
    mov r3.y, r1.x
    mov r4.xyzw, r2.xyzw
    mov r3.z, r4.x
    add r3.y, r3.z, r3.y
    mov r2.x, r3.y
    mov r3.y, r3.x
    mov r3.z, l(1.40129846e-45)
    iadd r3.y, r3.y, r3.z
    mov r3.x, r3.y
endloop
mov r3.x, r0.x
mov r0.x, r0.yxxx
xor r0.x, r3.x, r0.x
mov r0.y, l(3.57331108e-43)
and r0.x, r0.x, r0.y
utof r0.x, r0.x
mov r2.z, r0.x
mov r0.x, r1.zxxx
mov r0.y, r1.xwxx
min r0.x, r0.x, r0.y
mov r0.y, r1.x
div r0.x, r0.x, r0.y
mov r2.w, r0.x
mov r0.xyzw, r2.xyzw
mov o0.xyzw, r0.xyzw
ret
