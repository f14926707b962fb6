// The pixel stage's shorter path for two-dimensional fetches: one sampler table lookup in place
// of the branch over the filter override.

SamplerState gsamp[8] : register(s0, space1);

float4 TFetch2D(uint slot, float3 coord, bool denorm, float bias, float2 texel)
{
    uint info = tinfo[slot].x;
    if ((tinfo[slot].w & 0xFFu) >= 2u) return TFetch(slot, coord, denorm, false, bias, texel);
    Texture2D<float4> tex = gtex[NonUniformResourceIndex(asuint(tbias[slot].y))];
    float2 size = max(float2(tinfo[slot].yz & 0xFFFFu), 1.0);
    float2 uv = denorm ? (coord.xy + texel) / size : coord.xy + texel / size;
    uv = Mirror(uv, info);
    if ((info & 0x10000u) != 0u && (any(uv < 0.0) || any(uv > 1.0)))
        return (info & 0x20000u) != 0u ? float4(1, 1, 1, 1) : float4(0, 0, 0, 0);
    if ((info & 0x40000u) != 0u) uv.x = clamp(uv.x, 0.5 / size.x, 1.0 - 0.5 / size.x);
    if ((info & 0x80000u) != 0u) uv.y = clamp(uv.y, 0.5 / size.y, 1.0 - 0.5 / size.y);
    if (tbias[slot].z > 0.0) uv *= tbias[slot].zw;
    uint s = info & 3u;
    uint aniso = (info >> 20) & 7u;
    if (s == 0u && aniso >= 1u && aniso <= 4u) s = 3u + aniso;
    float4 t = MOVRA_SAMPLE_BIAS_2D(tex, gsamp[s], uv, bias);
    [unroll] for (uint c = 0u; c < 4u; c++)
    {
        if ((info & (1u << (24u + c))) != 0u) t[c] = PWLGammaToLinear(t[c]);
    }
    t *= exp2(SignExtend((info >> 8) & 0x3Fu, 6u));
    uint w = tinfo[slot].w;
    if ((w & 0x80000000u) != 0u)
    {
        float4 r = t;
        [unroll] for (uint k = 0u; k < 4u; k++)
        {
            uint sel = (w >> (8u + 3u * k)) & 7u;
            r[k] = sel < 4u ? t[sel] : (sel == 5u ? 1.0 : 0.0);
        }
        t = r;
    }
    return t;
}
