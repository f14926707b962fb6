// Resolve blits, shared part: the constants, the covering triangle and the colour conversions.
// Written for every fxc-compatible compiler, down to the simplest: no switch, no ?:, no
// attributes, and no calls of functions of its own (the conversions are statement macros).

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

// One triangle that covers the target: vertices (-1, 1), (3, 1), (-1, -3).
float4 vs(uint id : SV_VertexID) : SV_Position
{
    float2 uv = float2((id << 1) & 2, id & 2);
    return float4(uv * float2(2.0, -2.0) + float2(-1.0, 1.0), 0.0, 1.0);
}

// The surface texel that the target pixel at `pos` copies.
#define SOURCE_PIXEL(pos) (int2((pos).xy) - int2(0, srcRow))

// The guest's 20e4 float depth of `v` into the uint `d`: 4-bit exponent biased by 15, 20-bit
// mantissa, values below 2^-14 as a plain fraction. The exponent and mantissa come from the
// float's own bits, which give floor(log2 v) and the fraction above it exactly.
#define ENCODE_20E4(v, d) \
    { \
        float e20v_ = clamp(v, 0.0, 1.9999999); \
        uint e20bits_ = asuint(e20v_); \
        d = (((e20bits_ >> 23) - 112) << 20) | ((e20bits_ >> 3) & 0xFFFFF); \
        if (e20v_ < 6.103515625e-05) \
            d = (uint)(e20v_ * 17179869184.0); \
    }

// The piecewise-linear gamma of a k_8_8_8_8_GAMMA surface, on the float3 `rgb` in place: each
// comparison adds its segment's change of scale and offset; l * scale is never negative, so
// floor truncates it.
#define LINEAR_TO_PWL_GAMMA(rgb) \
    { \
        float3 pwlL_ = saturate(rgb); \
        float3 pwl1_ = (float3)(pwlL_ >= 64.0 / 1023.0); \
        float3 pwl2_ = (float3)(pwlL_ >= 128.0 / 1023.0); \
        float3 pwl3_ = (float3)(pwlL_ >= 512.0 / 1023.0); \
        float3 pwlScale_ = 1023.0 - pwl1_ * 511.5 - pwl2_ * 255.75 - pwl3_ * 127.875; \
        rgb = floor(pwlL_ * pwlScale_) / 255.0 + (pwl1_ + pwl2_) * (32.0 / 255.0) + \
              pwl3_ * (64.0 / 255.0); \
    }

// The destination's conversions of the scaled source colour `c`, a float4, in place.
#define FINISH_COLOR(c) \
    { \
        if (clampDest != 0) \
            c = clamp(c, destMin, destMax); \
        if ((toGamma & 1) != 0) \
            LINEAR_TO_PWL_GAMMA(c.rgb) \
        if ((toGamma & 2) != 0) \
            c.a = round(saturate(c.a) * 3.0) / 3.0; \
        if ((toGamma & 4) != 0) \
            c = c.aaaa; \
        if (swapRB != 0) \
            c = c.bgra; \
    }
