// RCAS, robust contrast-adaptive sharpening, 64 threads a group covering 16 x 16 pixels (each
// thread four pixels, one in each 8 x 8 quarter), for p inside outSize.xy. From the centre e and
// its four neighbours b (up), d (left), f (right), h (down), each clamped into outSize.xy, per
// channel of rgb: mn and mx the minimum and maximum of the four neighbours,
//   hitMin = min(mn, e) / max(4 mx, 2^-16),  hitMax = (1 - max(mx, e)) / min(4 mn - 4, -2^-16),
// and the lobe max(-hitMin, hitMax). The filter's lobe is the largest of the three, limited to
// [-0.1875, 0] (0.25 - 1/16: no more negative than the 5-tap filter stays stable at), times the
// sharpness s = rcasCon.x read as an f32. Result (lobe ((b + d) + h + f) + e) / (4 lobe + 1),
// the centre's alpha kept. (The guards only keep 0 / 0 out of black or white neighbourhoods.)
cs_5_0
dcl_globalFlags refactoringAllowed
dcl_constantbuffer cb0[6], immediateIndexed
dcl_resource_texture2d (float,float,float,float) t0
dcl_uav_typed_texture2d (float,float,float,float) u0
dcl_input vThreadGroupID.xy
dcl_input vThreadIDInGroup.x
dcl_temps 16
dcl_thread_group 64, 1, 1
iadd r15.xy, cb0[5].xyxx, l(-1, -1, 0, 0)    // last column and row
and r0.x, vThreadIDInGroup.x, l(7)
ushr r0.y, vThreadIDInGroup.x, l(3)
ishl r1.xy, vThreadGroupID.xyxx, l(4, 4, 0, 0)
iadd r0.xy, r0.xyxx, r1.xyxx                 // the thread's pixel in the first 8 x 8 quarter
mov r0.z, l(0)                               // quarter 0..3: offsets (0, 0), (8, 0), (0, 8), (8, 8)
loop
  uge r1.x, r0.z, l(4)
  breakc_nz r1.x
  and r1.x, r0.z, l(1)
  ushr r1.y, r0.z, l(1)
  ishl r1.xy, r1.xyxx, l(3, 3, 0, 0)
  iadd r1.xy, r0.xyxx, r1.xyxx               // p
  iadd r0.z, r0.z, l(1)
  ult r2.xy, r1.xyxx, cb0[5].xyxx
  and r2.x, r2.x, r2.y
  if_nz r2.x
    iadd r2.xy, r1.xyxx, l(-1, -1, 0, 0)
    imax r2.xy, r2.xyxx, l(0, 0, 0, 0)       // left column, upper row
    iadd r3.xy, r1.xyxx, l(1, 1, 0, 0)
    umin r3.xy, r3.xyxx, r15.xyxx            // right column, lower row
    mov r4.xy, r1.xyxx
    mov r4.zw, l(0, 0, 0, 0)
    ld r5.xyzw, r4.xyzw, t0.xyzw             // e
    mov r4.y, r2.y
    ld r6.xyzw, r4.xyzw, t0.xyzw             // b
    mov r4.y, r3.y
    ld r7.xyzw, r4.xyzw, t0.xyzw             // h
    mov r4.xy, r2.xyxx
    mov r4.y, r1.y
    ld r8.xyzw, r4.xyzw, t0.xyzw             // d
    mov r4.x, r3.x
    ld r9.xyzw, r4.xyzw, t0.xyzw             // f
    min r10.xyz, r6.xyzx, r8.xyzx
    min r10.xyz, r10.xyzx, r9.xyzx
    min r10.xyz, r10.xyzx, r7.xyzx           // mn
    max r11.xyz, r6.xyzx, r8.xyzx
    max r11.xyz, r11.xyzx, r9.xyzx
    max r11.xyz, r11.xyzx, r7.xyzx           // mx
    min r12.xyz, r10.xyzx, r5.xyzx
    mul r13.xyz, r11.xyzx, l(4.0, 4.0, 4.0, 0.0)
    max r13.xyz, r13.xyzx, l(0.0000152587890625, 0.0000152587890625, 0.0000152587890625, 1.0)
    div r12.xyz, r12.xyzx, r13.xyzx          // hitMin
    max r13.xyz, r11.xyzx, r5.xyzx
    add r13.xyz, -r13.xyzx, l(1.0, 1.0, 1.0, 0.0)
    mul r14.xyz, r10.xyzx, l(4.0, 4.0, 4.0, 0.0)
    add r14.xyz, r14.xyzx, l(-4.0, -4.0, -4.0, 0.0)
    min r14.xyz, r14.xyzx, l(-0.0000152587890625, -0.0000152587890625, -0.0000152587890625, -1.0)
    div r13.xyz, r13.xyzx, r14.xyzx          // hitMax
    max r12.xyz, -r12.xyzx, r13.xyzx
    max r12.x, r12.x, r12.y
    max r12.x, r12.x, r12.z
    min r12.x, r12.x, l(0.0)
    max r12.x, r12.x, l(-0.1875)
    mul r12.x, r12.x, cb0[4].x               // lobe
    add r13.xyz, r6.xyzx, r8.xyzx
    add r13.xyz, r13.xyzx, r7.xyzx
    add r13.xyz, r13.xyzx, r9.xyzx
    mul r13.xyz, r13.xyzx, r12.xxxx
    add r13.xyz, r13.xyzx, r5.xyzx
    mul r14.x, r12.x, l(4.0)
    add r14.x, r14.x, l(1.0)
    div r5.xyz, r13.xyzx, r14.xxxx
    store_uav_typed u0.xyzw, r1.xyyy, r5.xyzw
  endif
endloop
ret
