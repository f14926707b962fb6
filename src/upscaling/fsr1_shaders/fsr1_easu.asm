// EASU, edge-adaptive spatial upsampling, 64 threads a group covering 16 x 16 output pixels
// (each thread four pixels, one in each 8 x 8 quarter), for p inside outSize.xy.
// The source position of p is pp = p con0.xy + con0.zw (texel centres at integers); with the
// texel f = floor(pp) and the fraction pp - f it reads the 12 texels around it,
//       b c
//     e f g h
//     i j k l
//       n o
// each at its centre through the linear clamp sampler s0 (so exactly that texel, clamped to the
// image), at (texel + 0.5) con1.xy. From the lumas (b / 2 + (r / 2 + g)) of the four
// neighbourhoods of f, g, j and k, weighted bilinearly by the fraction, it sums a gradient
// direction and an edge length (per axis: the centre difference over the larger one-sided
// difference, saturated and squared; the one-sided difference kept above 2^-24). The direction
// is normalised (below a squared length of 1/32768 its x becomes 1, unscaled); with len = (sum / 2)^2
// the kernel is stretched along the edge, (1 + (s - 1) len, 1 - len / 2) with
// s = |dir|^2 / max(|dir.x|, |dir.y|), and its window narrows, lob = 0.5 - 0.29 len. Each of
// the 12 texels weighs, at the squared rotated and scaled distance d2 clipped to 1 / lob,
// (25/16 (2/5 d2 - 1)^2 - 9/16) (lob d2 - 1)^2. The weighted mean is clamped between the
// minimum and maximum of f, g, j and k (no ringing). rgb only; alpha 1.
// con2, con3 (the steps between gather positions) are not needed by this per-texel form.
cs_5_0
dcl_globalFlags refactoringAllowed
dcl_constantbuffer cb0[6], immediateIndexed
dcl_sampler s0, mode_default
dcl_resource_texture2d (float,float,float,float) t0
dcl_uav_typed_texture2d (float,float,float,float) u0
dcl_input vThreadGroupID.xy
dcl_input vThreadIDInGroup.x
dcl_temps 26
dcl_thread_group 64, 1, 1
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
    utof r2.xy, r1.xyxx
    mul r2.xy, r2.xyxx, cb0[0].xyxx
    add r2.xy, r2.xyxx, cb0[0].zwzz           // pp
    round_ni r2.zw, r2.xxxy                   // f, as floats
    add r2.xy, r2.xyxx, -r2.zwzz              // the fraction
    add r22.xy, r2.zwzz, l(0.5, -0.5, 0.0, 0.0)
    mul r22.xy, r22.xyxx, cb0[1].xyxx
    sample_l r3.xyzw, r22.xyxx, t0.xyzw, s0, l(0.0)   // b at (0, -1)
    add r22.xy, r2.zwzz, l(1.5, -0.5, 0.0, 0.0)
    mul r22.xy, r22.xyxx, cb0[1].xyxx
    sample_l r4.xyzw, r22.xyxx, t0.xyzw, s0, l(0.0)   // c at (1, -1)
    add r22.xy, r2.zwzz, l(-0.5, 0.5, 0.0, 0.0)
    mul r22.xy, r22.xyxx, cb0[1].xyxx
    sample_l r5.xyzw, r22.xyxx, t0.xyzw, s0, l(0.0)   // e at (-1, 0)
    add r22.xy, r2.zwzz, l(0.5, 0.5, 0.0, 0.0)
    mul r22.xy, r22.xyxx, cb0[1].xyxx
    sample_l r6.xyzw, r22.xyxx, t0.xyzw, s0, l(0.0)   // f at (0, 0)
    add r22.xy, r2.zwzz, l(1.5, 0.5, 0.0, 0.0)
    mul r22.xy, r22.xyxx, cb0[1].xyxx
    sample_l r7.xyzw, r22.xyxx, t0.xyzw, s0, l(0.0)   // g at (1, 0)
    add r22.xy, r2.zwzz, l(2.5, 0.5, 0.0, 0.0)
    mul r22.xy, r22.xyxx, cb0[1].xyxx
    sample_l r8.xyzw, r22.xyxx, t0.xyzw, s0, l(0.0)   // h at (2, 0)
    add r22.xy, r2.zwzz, l(-0.5, 1.5, 0.0, 0.0)
    mul r22.xy, r22.xyxx, cb0[1].xyxx
    sample_l r9.xyzw, r22.xyxx, t0.xyzw, s0, l(0.0)   // i at (-1, 1)
    add r22.xy, r2.zwzz, l(0.5, 1.5, 0.0, 0.0)
    mul r22.xy, r22.xyxx, cb0[1].xyxx
    sample_l r10.xyzw, r22.xyxx, t0.xyzw, s0, l(0.0)   // j at (0, 1)
    add r22.xy, r2.zwzz, l(1.5, 1.5, 0.0, 0.0)
    mul r22.xy, r22.xyxx, cb0[1].xyxx
    sample_l r11.xyzw, r22.xyxx, t0.xyzw, s0, l(0.0)   // k at (1, 1)
    add r22.xy, r2.zwzz, l(2.5, 1.5, 0.0, 0.0)
    mul r22.xy, r22.xyxx, cb0[1].xyxx
    sample_l r12.xyzw, r22.xyxx, t0.xyzw, s0, l(0.0)   // l at (2, 1)
    add r22.xy, r2.zwzz, l(0.5, 2.5, 0.0, 0.0)
    mul r22.xy, r22.xyxx, cb0[1].xyxx
    sample_l r13.xyzw, r22.xyxx, t0.xyzw, s0, l(0.0)   // n at (0, 2)
    add r22.xy, r2.zwzz, l(1.5, 2.5, 0.0, 0.0)
    mul r22.xy, r22.xyxx, cb0[1].xyxx
    sample_l r14.xyzw, r22.xyxx, t0.xyzw, s0, l(0.0)   // o at (1, 2)
    mul r22.x, r3.x, l(0.5)
    add r22.x, r22.x, r3.y
    mul r22.y, r3.z, l(0.5)
    add r15.x, r22.y, r22.x                 // luma of b: b / 2 + (r / 2 + g)
    mul r22.x, r4.x, l(0.5)
    add r22.x, r22.x, r4.y
    mul r22.y, r4.z, l(0.5)
    add r15.y, r22.y, r22.x                 // luma of c: b / 2 + (r / 2 + g)
    mul r22.x, r5.x, l(0.5)
    add r22.x, r22.x, r5.y
    mul r22.y, r5.z, l(0.5)
    add r15.z, r22.y, r22.x                 // luma of e: b / 2 + (r / 2 + g)
    mul r22.x, r6.x, l(0.5)
    add r22.x, r22.x, r6.y
    mul r22.y, r6.z, l(0.5)
    add r15.w, r22.y, r22.x                 // luma of f: b / 2 + (r / 2 + g)
    mul r22.x, r7.x, l(0.5)
    add r22.x, r22.x, r7.y
    mul r22.y, r7.z, l(0.5)
    add r16.x, r22.y, r22.x                 // luma of g: b / 2 + (r / 2 + g)
    mul r22.x, r8.x, l(0.5)
    add r22.x, r22.x, r8.y
    mul r22.y, r8.z, l(0.5)
    add r16.y, r22.y, r22.x                 // luma of h: b / 2 + (r / 2 + g)
    mul r22.x, r9.x, l(0.5)
    add r22.x, r22.x, r9.y
    mul r22.y, r9.z, l(0.5)
    add r16.z, r22.y, r22.x                 // luma of i: b / 2 + (r / 2 + g)
    mul r22.x, r10.x, l(0.5)
    add r22.x, r22.x, r10.y
    mul r22.y, r10.z, l(0.5)
    add r16.w, r22.y, r22.x                 // luma of j: b / 2 + (r / 2 + g)
    mul r22.x, r11.x, l(0.5)
    add r22.x, r22.x, r11.y
    mul r22.y, r11.z, l(0.5)
    add r17.x, r22.y, r22.x                 // luma of k: b / 2 + (r / 2 + g)
    mul r22.x, r12.x, l(0.5)
    add r22.x, r22.x, r12.y
    mul r22.y, r12.z, l(0.5)
    add r17.y, r22.y, r22.x                 // luma of l: b / 2 + (r / 2 + g)
    mul r22.x, r13.x, l(0.5)
    add r22.x, r22.x, r13.y
    mul r22.y, r13.z, l(0.5)
    add r17.z, r22.y, r22.x                 // luma of n: b / 2 + (r / 2 + g)
    mul r22.x, r14.x, l(0.5)
    add r22.x, r22.x, r14.y
    mul r22.y, r14.z, l(0.5)
    add r17.w, r22.y, r22.x                 // luma of o: b / 2 + (r / 2 + g)
    mov r18.xyz, l(0.0, 0.0, 0.0, 0.0)        // dir.xy, len
    add r19.xy, -r2.xyxx, l(1.0, 1.0, 0.0, 0.0)
    mul r19.z, r19.x, r19.y                   // weight of f
    mul r19.w, r2.x, r19.y                    // weight of g
    mul r20.x, r19.x, r2.y                    // weight of j
    mul r20.y, r2.x, r2.y                     // weight of k
    // around f (up b, left e, right g, down j), weight r19.z
    add r22.x, r16.x, -r15.w
    add r22.y, r15.w, -r15.z
    max r22.x, |r22.x|, |r22.y|
    max r22.x, r22.x, l(0.0000000596046448)
    add r22.y, r16.x, -r15.z
    mul r22.z, r22.y, r19.z
    add r18.x, r18.x, r22.z
    div_sat r22.x, |r22.y|, r22.x
    mul r22.x, r22.x, r22.x
    mul r22.x, r22.x, r19.z
    add r18.z, r18.z, r22.x
    add r22.x, r16.w, -r15.w
    add r22.y, r15.w, -r15.x
    max r22.x, |r22.x|, |r22.y|
    max r22.x, r22.x, l(0.0000000596046448)
    add r22.y, r16.w, -r15.x
    mul r22.z, r22.y, r19.z
    add r18.y, r18.y, r22.z
    div_sat r22.x, |r22.y|, r22.x
    mul r22.x, r22.x, r22.x
    mul r22.x, r22.x, r19.z
    add r18.z, r18.z, r22.x
    // around g (up c, left f, right h, down k), weight r19.w
    add r22.x, r16.y, -r16.x
    add r22.y, r16.x, -r15.w
    max r22.x, |r22.x|, |r22.y|
    max r22.x, r22.x, l(0.0000000596046448)
    add r22.y, r16.y, -r15.w
    mul r22.z, r22.y, r19.w
    add r18.x, r18.x, r22.z
    div_sat r22.x, |r22.y|, r22.x
    mul r22.x, r22.x, r22.x
    mul r22.x, r22.x, r19.w
    add r18.z, r18.z, r22.x
    add r22.x, r17.x, -r16.x
    add r22.y, r16.x, -r15.y
    max r22.x, |r22.x|, |r22.y|
    max r22.x, r22.x, l(0.0000000596046448)
    add r22.y, r17.x, -r15.y
    mul r22.z, r22.y, r19.w
    add r18.y, r18.y, r22.z
    div_sat r22.x, |r22.y|, r22.x
    mul r22.x, r22.x, r22.x
    mul r22.x, r22.x, r19.w
    add r18.z, r18.z, r22.x
    // around j (up f, left i, right k, down n), weight r20.x
    add r22.x, r17.x, -r16.w
    add r22.y, r16.w, -r16.z
    max r22.x, |r22.x|, |r22.y|
    max r22.x, r22.x, l(0.0000000596046448)
    add r22.y, r17.x, -r16.z
    mul r22.z, r22.y, r20.x
    add r18.x, r18.x, r22.z
    div_sat r22.x, |r22.y|, r22.x
    mul r22.x, r22.x, r22.x
    mul r22.x, r22.x, r20.x
    add r18.z, r18.z, r22.x
    add r22.x, r17.z, -r16.w
    add r22.y, r16.w, -r15.w
    max r22.x, |r22.x|, |r22.y|
    max r22.x, r22.x, l(0.0000000596046448)
    add r22.y, r17.z, -r15.w
    mul r22.z, r22.y, r20.x
    add r18.y, r18.y, r22.z
    div_sat r22.x, |r22.y|, r22.x
    mul r22.x, r22.x, r22.x
    mul r22.x, r22.x, r20.x
    add r18.z, r18.z, r22.x
    // around k (up g, left j, right l, down o), weight r20.y
    add r22.x, r17.y, -r17.x
    add r22.y, r17.x, -r16.w
    max r22.x, |r22.x|, |r22.y|
    max r22.x, r22.x, l(0.0000000596046448)
    add r22.y, r17.y, -r16.w
    mul r22.z, r22.y, r20.y
    add r18.x, r18.x, r22.z
    div_sat r22.x, |r22.y|, r22.x
    mul r22.x, r22.x, r22.x
    mul r22.x, r22.x, r20.y
    add r18.z, r18.z, r22.x
    add r22.x, r17.w, -r17.x
    add r22.y, r17.x, -r16.x
    max r22.x, |r22.x|, |r22.y|
    max r22.x, r22.x, l(0.0000000596046448)
    add r22.y, r17.w, -r16.x
    mul r22.z, r22.y, r20.y
    add r18.y, r18.y, r22.z
    div_sat r22.x, |r22.y|, r22.x
    mul r22.x, r22.x, r22.x
    mul r22.x, r22.x, r20.y
    add r18.z, r18.z, r22.x
    mul r20.xy, r18.xyxx, r18.xyxx
    add r20.x, r20.x, r20.y
    lt r20.y, r20.x, l(0.000030517578125)
    rsq r20.x, r20.x
    movc r20.x, r20.y, l(1.0), r20.x
    movc r18.x, r20.y, l(1.0), r18.x
    mul r18.xy, r18.xyxx, r20.xxxx            // dir
    mul r18.z, r18.z, l(0.5)
    mul r18.z, r18.z, r18.z                   // len
    mul r20.xy, r18.xyxx, r18.xyxx
    add r20.x, r20.x, r20.y
    max r20.y, |r18.x|, |r18.y|
    div r20.x, r20.x, r20.y                   // stretch
    add r20.x, r20.x, l(-1.0)
    mul r20.x, r20.x, r18.z
    add r20.x, r20.x, l(1.0)
    mul r20.y, r18.z, l(-0.5)
    add r20.y, r20.y, l(1.0)                  // len2
    mul r20.z, r18.z, l(-0.29)
    add r20.z, r20.z, l(0.5)                  // lob
    div r20.w, l(1.0), r20.z                  // clip
    mov r21.xyzw, l(0.0, 0.0, 0.0, 0.0)
    add r22.xy, l(0.0, -1.0, 0.0, 0.0), -r2.xyxx      // b: offset from the position
    mul r22.z, r22.x, r18.x
    mul r22.w, r22.y, r18.y
    add r23.x, r22.z, r22.w
    mul r22.z, r22.x, -r18.y
    mul r22.w, r22.y, r18.x
    add r23.y, r22.z, r22.w
    mul r23.xy, r23.xyxx, r20.xyxx
    mul r23.xy, r23.xyxx, r23.xyxx
    add r23.x, r23.x, r23.y
    min r23.x, r23.x, r20.w
    mul r23.y, r23.x, l(0.4)
    add r23.y, r23.y, l(-1.0)
    mul r23.z, r23.x, r20.z
    add r23.z, r23.z, l(-1.0)
    mul r23.yz, r23.yyzy, r23.yyzy
    mul r23.y, r23.y, l(1.5625)
    add r23.y, r23.y, l(-0.5625)
    mul r23.y, r23.y, r23.z
    mul r22.xyz, r3.xyzx, r23.yyyy
    add r21.xyz, r21.xyzx, r22.xyzx
    add r21.w, r21.w, r23.y
    add r22.xy, l(1.0, -1.0, 0.0, 0.0), -r2.xyxx      // c: offset from the position
    mul r22.z, r22.x, r18.x
    mul r22.w, r22.y, r18.y
    add r23.x, r22.z, r22.w
    mul r22.z, r22.x, -r18.y
    mul r22.w, r22.y, r18.x
    add r23.y, r22.z, r22.w
    mul r23.xy, r23.xyxx, r20.xyxx
    mul r23.xy, r23.xyxx, r23.xyxx
    add r23.x, r23.x, r23.y
    min r23.x, r23.x, r20.w
    mul r23.y, r23.x, l(0.4)
    add r23.y, r23.y, l(-1.0)
    mul r23.z, r23.x, r20.z
    add r23.z, r23.z, l(-1.0)
    mul r23.yz, r23.yyzy, r23.yyzy
    mul r23.y, r23.y, l(1.5625)
    add r23.y, r23.y, l(-0.5625)
    mul r23.y, r23.y, r23.z
    mul r22.xyz, r4.xyzx, r23.yyyy
    add r21.xyz, r21.xyzx, r22.xyzx
    add r21.w, r21.w, r23.y
    add r22.xy, l(-1.0, 0.0, 0.0, 0.0), -r2.xyxx      // e: offset from the position
    mul r22.z, r22.x, r18.x
    mul r22.w, r22.y, r18.y
    add r23.x, r22.z, r22.w
    mul r22.z, r22.x, -r18.y
    mul r22.w, r22.y, r18.x
    add r23.y, r22.z, r22.w
    mul r23.xy, r23.xyxx, r20.xyxx
    mul r23.xy, r23.xyxx, r23.xyxx
    add r23.x, r23.x, r23.y
    min r23.x, r23.x, r20.w
    mul r23.y, r23.x, l(0.4)
    add r23.y, r23.y, l(-1.0)
    mul r23.z, r23.x, r20.z
    add r23.z, r23.z, l(-1.0)
    mul r23.yz, r23.yyzy, r23.yyzy
    mul r23.y, r23.y, l(1.5625)
    add r23.y, r23.y, l(-0.5625)
    mul r23.y, r23.y, r23.z
    mul r22.xyz, r5.xyzx, r23.yyyy
    add r21.xyz, r21.xyzx, r22.xyzx
    add r21.w, r21.w, r23.y
    add r22.xy, l(0.0, 0.0, 0.0, 0.0), -r2.xyxx      // f: offset from the position
    mul r22.z, r22.x, r18.x
    mul r22.w, r22.y, r18.y
    add r23.x, r22.z, r22.w
    mul r22.z, r22.x, -r18.y
    mul r22.w, r22.y, r18.x
    add r23.y, r22.z, r22.w
    mul r23.xy, r23.xyxx, r20.xyxx
    mul r23.xy, r23.xyxx, r23.xyxx
    add r23.x, r23.x, r23.y
    min r23.x, r23.x, r20.w
    mul r23.y, r23.x, l(0.4)
    add r23.y, r23.y, l(-1.0)
    mul r23.z, r23.x, r20.z
    add r23.z, r23.z, l(-1.0)
    mul r23.yz, r23.yyzy, r23.yyzy
    mul r23.y, r23.y, l(1.5625)
    add r23.y, r23.y, l(-0.5625)
    mul r23.y, r23.y, r23.z
    mul r22.xyz, r6.xyzx, r23.yyyy
    add r21.xyz, r21.xyzx, r22.xyzx
    add r21.w, r21.w, r23.y
    add r22.xy, l(1.0, 0.0, 0.0, 0.0), -r2.xyxx      // g: offset from the position
    mul r22.z, r22.x, r18.x
    mul r22.w, r22.y, r18.y
    add r23.x, r22.z, r22.w
    mul r22.z, r22.x, -r18.y
    mul r22.w, r22.y, r18.x
    add r23.y, r22.z, r22.w
    mul r23.xy, r23.xyxx, r20.xyxx
    mul r23.xy, r23.xyxx, r23.xyxx
    add r23.x, r23.x, r23.y
    min r23.x, r23.x, r20.w
    mul r23.y, r23.x, l(0.4)
    add r23.y, r23.y, l(-1.0)
    mul r23.z, r23.x, r20.z
    add r23.z, r23.z, l(-1.0)
    mul r23.yz, r23.yyzy, r23.yyzy
    mul r23.y, r23.y, l(1.5625)
    add r23.y, r23.y, l(-0.5625)
    mul r23.y, r23.y, r23.z
    mul r22.xyz, r7.xyzx, r23.yyyy
    add r21.xyz, r21.xyzx, r22.xyzx
    add r21.w, r21.w, r23.y
    add r22.xy, l(2.0, 0.0, 0.0, 0.0), -r2.xyxx      // h: offset from the position
    mul r22.z, r22.x, r18.x
    mul r22.w, r22.y, r18.y
    add r23.x, r22.z, r22.w
    mul r22.z, r22.x, -r18.y
    mul r22.w, r22.y, r18.x
    add r23.y, r22.z, r22.w
    mul r23.xy, r23.xyxx, r20.xyxx
    mul r23.xy, r23.xyxx, r23.xyxx
    add r23.x, r23.x, r23.y
    min r23.x, r23.x, r20.w
    mul r23.y, r23.x, l(0.4)
    add r23.y, r23.y, l(-1.0)
    mul r23.z, r23.x, r20.z
    add r23.z, r23.z, l(-1.0)
    mul r23.yz, r23.yyzy, r23.yyzy
    mul r23.y, r23.y, l(1.5625)
    add r23.y, r23.y, l(-0.5625)
    mul r23.y, r23.y, r23.z
    mul r22.xyz, r8.xyzx, r23.yyyy
    add r21.xyz, r21.xyzx, r22.xyzx
    add r21.w, r21.w, r23.y
    add r22.xy, l(-1.0, 1.0, 0.0, 0.0), -r2.xyxx      // i: offset from the position
    mul r22.z, r22.x, r18.x
    mul r22.w, r22.y, r18.y
    add r23.x, r22.z, r22.w
    mul r22.z, r22.x, -r18.y
    mul r22.w, r22.y, r18.x
    add r23.y, r22.z, r22.w
    mul r23.xy, r23.xyxx, r20.xyxx
    mul r23.xy, r23.xyxx, r23.xyxx
    add r23.x, r23.x, r23.y
    min r23.x, r23.x, r20.w
    mul r23.y, r23.x, l(0.4)
    add r23.y, r23.y, l(-1.0)
    mul r23.z, r23.x, r20.z
    add r23.z, r23.z, l(-1.0)
    mul r23.yz, r23.yyzy, r23.yyzy
    mul r23.y, r23.y, l(1.5625)
    add r23.y, r23.y, l(-0.5625)
    mul r23.y, r23.y, r23.z
    mul r22.xyz, r9.xyzx, r23.yyyy
    add r21.xyz, r21.xyzx, r22.xyzx
    add r21.w, r21.w, r23.y
    add r22.xy, l(0.0, 1.0, 0.0, 0.0), -r2.xyxx      // j: offset from the position
    mul r22.z, r22.x, r18.x
    mul r22.w, r22.y, r18.y
    add r23.x, r22.z, r22.w
    mul r22.z, r22.x, -r18.y
    mul r22.w, r22.y, r18.x
    add r23.y, r22.z, r22.w
    mul r23.xy, r23.xyxx, r20.xyxx
    mul r23.xy, r23.xyxx, r23.xyxx
    add r23.x, r23.x, r23.y
    min r23.x, r23.x, r20.w
    mul r23.y, r23.x, l(0.4)
    add r23.y, r23.y, l(-1.0)
    mul r23.z, r23.x, r20.z
    add r23.z, r23.z, l(-1.0)
    mul r23.yz, r23.yyzy, r23.yyzy
    mul r23.y, r23.y, l(1.5625)
    add r23.y, r23.y, l(-0.5625)
    mul r23.y, r23.y, r23.z
    mul r22.xyz, r10.xyzx, r23.yyyy
    add r21.xyz, r21.xyzx, r22.xyzx
    add r21.w, r21.w, r23.y
    add r22.xy, l(1.0, 1.0, 0.0, 0.0), -r2.xyxx      // k: offset from the position
    mul r22.z, r22.x, r18.x
    mul r22.w, r22.y, r18.y
    add r23.x, r22.z, r22.w
    mul r22.z, r22.x, -r18.y
    mul r22.w, r22.y, r18.x
    add r23.y, r22.z, r22.w
    mul r23.xy, r23.xyxx, r20.xyxx
    mul r23.xy, r23.xyxx, r23.xyxx
    add r23.x, r23.x, r23.y
    min r23.x, r23.x, r20.w
    mul r23.y, r23.x, l(0.4)
    add r23.y, r23.y, l(-1.0)
    mul r23.z, r23.x, r20.z
    add r23.z, r23.z, l(-1.0)
    mul r23.yz, r23.yyzy, r23.yyzy
    mul r23.y, r23.y, l(1.5625)
    add r23.y, r23.y, l(-0.5625)
    mul r23.y, r23.y, r23.z
    mul r22.xyz, r11.xyzx, r23.yyyy
    add r21.xyz, r21.xyzx, r22.xyzx
    add r21.w, r21.w, r23.y
    add r22.xy, l(2.0, 1.0, 0.0, 0.0), -r2.xyxx      // l: offset from the position
    mul r22.z, r22.x, r18.x
    mul r22.w, r22.y, r18.y
    add r23.x, r22.z, r22.w
    mul r22.z, r22.x, -r18.y
    mul r22.w, r22.y, r18.x
    add r23.y, r22.z, r22.w
    mul r23.xy, r23.xyxx, r20.xyxx
    mul r23.xy, r23.xyxx, r23.xyxx
    add r23.x, r23.x, r23.y
    min r23.x, r23.x, r20.w
    mul r23.y, r23.x, l(0.4)
    add r23.y, r23.y, l(-1.0)
    mul r23.z, r23.x, r20.z
    add r23.z, r23.z, l(-1.0)
    mul r23.yz, r23.yyzy, r23.yyzy
    mul r23.y, r23.y, l(1.5625)
    add r23.y, r23.y, l(-0.5625)
    mul r23.y, r23.y, r23.z
    mul r22.xyz, r12.xyzx, r23.yyyy
    add r21.xyz, r21.xyzx, r22.xyzx
    add r21.w, r21.w, r23.y
    add r22.xy, l(0.0, 2.0, 0.0, 0.0), -r2.xyxx      // n: offset from the position
    mul r22.z, r22.x, r18.x
    mul r22.w, r22.y, r18.y
    add r23.x, r22.z, r22.w
    mul r22.z, r22.x, -r18.y
    mul r22.w, r22.y, r18.x
    add r23.y, r22.z, r22.w
    mul r23.xy, r23.xyxx, r20.xyxx
    mul r23.xy, r23.xyxx, r23.xyxx
    add r23.x, r23.x, r23.y
    min r23.x, r23.x, r20.w
    mul r23.y, r23.x, l(0.4)
    add r23.y, r23.y, l(-1.0)
    mul r23.z, r23.x, r20.z
    add r23.z, r23.z, l(-1.0)
    mul r23.yz, r23.yyzy, r23.yyzy
    mul r23.y, r23.y, l(1.5625)
    add r23.y, r23.y, l(-0.5625)
    mul r23.y, r23.y, r23.z
    mul r22.xyz, r13.xyzx, r23.yyyy
    add r21.xyz, r21.xyzx, r22.xyzx
    add r21.w, r21.w, r23.y
    add r22.xy, l(1.0, 2.0, 0.0, 0.0), -r2.xyxx      // o: offset from the position
    mul r22.z, r22.x, r18.x
    mul r22.w, r22.y, r18.y
    add r23.x, r22.z, r22.w
    mul r22.z, r22.x, -r18.y
    mul r22.w, r22.y, r18.x
    add r23.y, r22.z, r22.w
    mul r23.xy, r23.xyxx, r20.xyxx
    mul r23.xy, r23.xyxx, r23.xyxx
    add r23.x, r23.x, r23.y
    min r23.x, r23.x, r20.w
    mul r23.y, r23.x, l(0.4)
    add r23.y, r23.y, l(-1.0)
    mul r23.z, r23.x, r20.z
    add r23.z, r23.z, l(-1.0)
    mul r23.yz, r23.yyzy, r23.yyzy
    mul r23.y, r23.y, l(1.5625)
    add r23.y, r23.y, l(-0.5625)
    mul r23.y, r23.y, r23.z
    mul r22.xyz, r14.xyzx, r23.yyyy
    add r21.xyz, r21.xyzx, r22.xyzx
    add r21.w, r21.w, r23.y
    div r21.xyz, r21.xyzx, r21.wwww
    min r24.xyz, r6.xyzx, r7.xyzx
    min r24.xyz, r24.xyzx, r10.xyzx
    min r24.xyz, r24.xyzx, r11.xyzx
    max r25.xyz, r6.xyzx, r7.xyzx
    max r25.xyz, r25.xyzx, r10.xyzx
    max r25.xyz, r25.xyzx, r11.xyzx
    max r21.xyz, r21.xyzx, r24.xyzx
    min r21.xyz, r21.xyzx, r25.xyzx
    mov r21.w, l(1.0)
    store_uav_typed u0.xyzw, r1.xyyy, r21.xyzw
  endif
endloop
ret
