// cs_empty.hlsl as Wine's compiler makes it, in the text its D3DDisassemble prints, except that
// conditions are written with the four-component swizzle that compiler encodes.
cs_5_0
dcl_thread_group 8, 4, 1
ret
