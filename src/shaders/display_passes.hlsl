// The passes over the front image at the frame end: the display gamma ramp and the debug views
// of the temporal upscaler's inputs. One pixel of the output per pixel shader invocation, drawn
// with one covering triangle into an image of the input's size. Written for the simplest
// fxc-compatible compiler: no switch, no ?:, no attributes, no calls of functions of its own
// (nor sign or asfloat), and no dynamic indexing of the constants. The gamma pass is compiled
// with GAMMA_PASS defined, which gives the float form of the words it reads as floats.

cbuffer Constants : register(b0)
{
    float4 con0;    // gamma: ramp samples s0 to s3
    float4 con1;    // s4 to s7
    float4 con2;    // s8 to s11
    float4 con3;    // s12 to s15
#ifdef GAMMA_PASS
    float4 rcasCon;  // x s16
#else
    uint4 rcasCon;   // views: x mode, y the motion scale (z * 0.0625 as float bits), z, w the scene size
#endif
    uint4 outSize;  // x, y the output size; views: z 1 when turned
};

Texture2D<float4> src : register(t0);

// One triangle that covers the target: vertices (-1, 1), (3, 1), (-1, -3).
float4 vs(uint id : SV_VertexID) : SV_Position
{
    float2 uv = float2((id << 1) & 2, id & 2);
    return float4(uv * float2(2.0, -2.0) + float2(-1.0, 1.0), 0.0, 1.0);
}

// Segment K of the ramp, from sample A to sample B, taken where k equals K.
#define RAMP_SEGMENT(K, A, B) \
    { \
        float3 on_ = 1.0 - saturate(abs(k - K)); \
        out3 += on_ * (A + (B - A) * (t - K)); \
    }

#ifdef GAMMA_PASS
float4 psGamma(float4 pos : SV_Position) : SV_Target
{
    uint2 p = uint2(pos.xy);
    float4 c = src.Load(int3(p, 0));
    float3 t = saturate(c.rgb) * 16.0;
    float3 k = min(floor(t), 15.0);
    float3 out3 = float3(0.0, 0.0, 0.0);
    RAMP_SEGMENT(0.0, con0.x, con0.y)
    RAMP_SEGMENT(1.0, con0.y, con0.z)
    RAMP_SEGMENT(2.0, con0.z, con0.w)
    RAMP_SEGMENT(3.0, con0.w, con1.x)
    RAMP_SEGMENT(4.0, con1.x, con1.y)
    RAMP_SEGMENT(5.0, con1.y, con1.z)
    RAMP_SEGMENT(6.0, con1.z, con1.w)
    RAMP_SEGMENT(7.0, con1.w, con2.x)
    RAMP_SEGMENT(8.0, con2.x, con2.y)
    RAMP_SEGMENT(9.0, con2.y, con2.z)
    RAMP_SEGMENT(10.0, con2.z, con2.w)
    RAMP_SEGMENT(11.0, con2.w, con3.x)
    RAMP_SEGMENT(12.0, con3.x, con3.y)
    RAMP_SEGMENT(13.0, con3.y, con3.z)
    RAMP_SEGMENT(14.0, con3.z, con3.w)
    RAMP_SEGMENT(15.0, con3.w, rcasCon.x)
    return float4(out3, c.a);
}
#else

// The motion vectors (mode 0: x and y around 0.5, scaled), or the depth or reactive mask (mode
// 1: the red channel as grey), of the scene image, stretched over the output.
float4 psView(float4 pos : SV_Position) : SV_Target
{
    float2 scene = float2(rcasCon.z, rcasCon.w);
    float2 size = max(float2(outSize.x, outSize.y), float2(1.0, 1.0));
    uint2 last = uint2(rcasCon.z, rcasCon.w) - uint2(1, 1);
    // pos.xy is the pixel's centre, (x + 0.5, y + 0.5).
    uint2 p = min(uint2(pos.xy * scene / size), last);
    if (outSize.z != 0)
        p = last - p;
    float2 v = src.Load(int3(p, 0)).xy;
    float4 o = float4(saturate(v.x), saturate(v.x), saturate(v.x), 1.0);
    if (rcasCon.x == 0)
    {
        if (outSize.z != 0)
            v = -v;
        float s = rcasCon.z * 0.0625;
        o = float4(saturate(v.x * s + 0.5), saturate(v.y * s + 0.5), 0.5, 1.0);
    }
    return o;
}
#endif
