// Resolve blits, shared part: the constants, the covering triangle and the colour conversions.
// Written in the subset every fxc-compatible compiler takes (no switch, no ?:, no attributes).

cbuffer Blit : register(b0)
{
    float scale;
    uint swapRB;     // colour: swap red and blue; depth pack: the guest's depth is 20e4 float
    uint clampDest;
    float destMin;
    float destMax;
    uint toGamma;    // bit 0 gamma-encode RGB, bit 1 2-bit alpha, bit 2 alpha to all channels
    int srcRow;      // surface row of the image's first row when the image is a band
};

struct BlitVsOut
{
    float4 pos : SV_Position;
};

// One triangle that covers the target: vertices (-1, 1), (3, 1), (-1, -3).
BlitVsOut vs(uint id : SV_VertexID)
{
    float2 uv = float2((id << 1) & 2, id & 2);
    BlitVsOut o;
    o.pos = float4(uv * float2(2.0, -2.0) + float2(-1.0, 1.0), 0.0, 1.0);
    return o;
}

// The surface texel that target pixel `pos` copies.
int2 SourcePixel(float4 pos)
{
    int2 p = int2(pos.xy);
    p.y -= srcRow;
    return p;
}

// The guest's 20e4 float depth: 4-bit exponent biased by 15, 20-bit mantissa, values below 2^-14
// as a plain fraction. The exponent and mantissa come from the float's own bits: they are the
// floor of log2 and the fraction above it exactly, where a computed log2 can land on the wrong
// side of a power of two.
uint Encode20e4(float v)
{
    v = clamp(v, 0.0, 1.9999999);
    if (v < 6.103515625e-05)
        return (uint)(v * 17179869184.0);  // v * 2^14 * 2^20
    uint bits = asuint(v);
    uint e = (bits >> 23) - 112;           // exponent + 15
    uint m = (bits >> 3) & 0xFFFFF;        // top 20 of the 23 mantissa bits
    return (e << 20) | m;
}

// The piecewise-linear gamma of a k_8_8_8_8_GAMMA surface.
float LinearToPWLGamma(float l)
{
    l = saturate(l);
    float2 so = float2(1023.0, 0.0);
    if (l >= 512.0 / 1023.0)
        so = float2(1023.0 / 8.0, 128.0 / 255.0);
    else if (l >= 128.0 / 1023.0)
        so = float2(1023.0 / 4.0, 64.0 / 255.0);
    else if (l >= 64.0 / 1023.0)
        so = float2(1023.0 / 2.0, 32.0 / 255.0);
    return trunc(l * so.x) / 255.0 + so.y;
}

// The destination's conversions of a scaled source colour.
float4 FinishColor(float4 c)
{
    if (clampDest != 0)
        c = clamp(c, destMin, destMax);
    if ((toGamma & 1) != 0)
    {
        c.r = LinearToPWLGamma(c.r);
        c.g = LinearToPWLGamma(c.g);
        c.b = LinearToPWLGamma(c.b);
    }
    if ((toGamma & 2) != 0)
        c.a = round(saturate(c.a) * 3.0) / 3.0;
    if ((toGamma & 4) != 0)
        c = c.aaaa;
    if (swapRB != 0)
        c = c.bgra;
    return c;
}
