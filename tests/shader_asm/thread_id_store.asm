// For every thread of the dispatch, one word at byte 4 x its thread id in the raw UAV u0: the
// group id in the top byte, 3 x the id in the group in the middle bytes and, in the low byte,
// 0 + 1 + ... + (id mod 8 - 1), summed in a loop.
cs_5_0
dcl_globalFlags refactoringAllowed
dcl_uav_raw u0
dcl_input vThreadID.x
dcl_input vThreadGroupID.x
dcl_input vThreadIDInGroup.x
dcl_temps 3
dcl_thread_group 64, 1, 1
and r0.x, vThreadID.x, l(7)              // n
mov r0.yz, l(0, 0, 0, 0)                 // i, sum
loop
  uge r1.x, r0.y, r0.x
  breakc_nz r1.x
  iadd r0.z, r0.z, r0.y
  iadd r0.y, r0.y, l(1)
endloop
ishl r1.x, vThreadGroupID.x, l(24)
imul null, r1.y, vThreadIDInGroup.x, l(3)
ishl r1.y, r1.y, l(8)
or r1.x, r1.x, r1.y
or r1.x, r1.x, r0.z
ishl r2.x, vThreadID.x, l(2)
store_raw u0.x, r2.x, r1.x
ret
