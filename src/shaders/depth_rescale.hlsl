// The scene's depth and stencil scaled up after the upscale: each output pixel takes the depth,
// or one bit of the stencil, of the copied surface's texel at its position times `scale`, with
// point sampling. Written for the simplest fxc-compatible compiler: no switch, no ?:, no
// attributes, no calls of functions of its own, and no discard (Wine's compiler has none).

Texture2D<float> srcDepth : register(t0);    // depth plane of the copy
Texture2D<uint2> srcStencil : register(t1);  // stencil plane of the copy, in green

cbuffer Blit : register(b0)
{
    float scale;  // the scene's render scale
    uint bit;     // the stencil bit psStencil writes
};

// One triangle that covers the target: vertices (-1, 1), (3, 1), (-1, -3).
float4 vs(uint id : SV_VertexID) : SV_Position
{
    float2 uv = float2((id << 1) & 2, id & 2);
    return float4(uv * float2(2.0, -2.0) + float2(-1.0, 1.0), 0.0, 1.0);
}

float psDepth(float4 pos : SV_Position) : SV_Depth
{
    return srcDepth.Load(int3(int2(pos.xy * scale), 0));
}

// Run after psDepth, under a depth test of EQUAL that writes no depth: the pixel passes, and its
// stencil takes the reference in bit `bit`, only where the source's stencil has that bit set.
// There it gives the depth psDepth drew from the same texel; elsewhere 1 or 0, whichever that
// depth is not.
float psStencil(float4 pos : SV_Position) : SV_Depth
{
    int3 texel = int3(int2(pos.xy * scale), 0);
    float drawn = srcDepth.Load(texel);
    uint stencil = srcStencil.Load(texel).y;
    float depth = (float)(drawn < 0.5);
    if (((stencil >> bit) & 1) != 0)
        depth = drawn;
    return depth;
}
