// Resolve blits from a single-sample surface. Depth and colour share t0: each entry point reads
// only one of them.

Texture2D<float> depthTex : register(t0);
Texture2D<float4> colorTex : register(t0);
Texture2D<uint2> stencilTex : register(t1);

float ps(float4 pos : SV_Position) : SV_Target
{
    return depthTex.Load(int3(SOURCE_PIXEL(pos), 0));
}

// Depth and stencil as the guest's 32-bit depth words: byte 0 stencil, bytes 1 to 3 the 24-bit
// depth, low byte first.
float4 psPack(float4 pos : SV_Position) : SV_Target
{
    int3 p = int3(SOURCE_PIXEL(pos), 0);
    float z = depthTex.Load(p);
    uint st = stencilTex.Load(p).y;
    uint d = 0;
    if (swapRB != 0)
        ENCODE_20E4(z, d)
    else
        d = (uint)round(saturate(z) * 16777215.0);
    return float4(st & 0xFF, d & 0xFF, (d >> 8) & 0xFF, d >> 16) / 255.0;
}

float4 psColor(float4 pos : SV_Position) : SV_Target
{
    float4 c = colorTex.Load(int3(SOURCE_PIXEL(pos), 0)) * scale;
    FINISH_COLOR(c)
    return c;
}
