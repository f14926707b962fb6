// Shared head of every translated shader: the constants and resources the renderer binds,
// and the helpers the emitters call by name.

static const float FLT_MAX = 3.402823466e+38;

cbuffer VSConstants : register(b0)
{
    float4 vc[256];
    uint4 vb[2];
    uint4 vl[8];
    uint4 vf[96];
    uint4 vinfo;
    float4 vpoint;
    float4 vscale;
    float4 voffset;
    uint4 vte;
    uint4 vfl[32];
    float4 vuser[4];
    float4 vdepth;
    float4 vwide;
    float4 vjitter;
};

cbuffer PSConstants : register(b1)
{
    float4 pc[256];
    uint4 pb[2];
    uint4 pl[8];
    uint4 pinfo;
    float4 pinfo2;
    uint4 tinfo[32];
    float4 tbias[32];
};

ByteAddressBuffer gmem : register(t0);
ByteAddressBuffer gphys : register(t1);
Texture2D<float4> gtex[] : register(t0, space1);
TextureCube<float4> gcube[] : register(t0, space2);
Texture3D<float4> gvol[] : register(t0, space3);

SamplerState sLinearWrap : register(s0);
SamplerState sLinearClamp : register(s1);
SamplerState sPointClamp : register(s2);
SamplerState sPointWrap : register(s3);
SamplerState sAniso2Wrap : register(s4);
SamplerState sAniso4Wrap : register(s5);
SamplerState sAniso8Wrap : register(s6);
SamplerState sAniso16Wrap : register(s7);

struct VSOut
{
    float4 pos : SV_Position;
    float4 o[16] : TEXCOORD0;
    float2 pcoord : TEXCOORD16; // point sprite coordinate
};

// Set by the texture fetch emitter around one fetch.
static bool gLevelWrap = false;
static int gFilterOverride = -1;

// Vertex-stage fetches have no derivatives, so they name their level explicitly.
#ifdef MOVRA_VERTEX_STAGE
#define MOVRA_SAMPLE_BIAS_2D(t, s, uv, bias) (t).SampleLevel((s), (uv), max((bias), 0.0))
#define MOVRA_SAMPLE_BIAS_CUBE(t, s, dir, bias) (t).SampleLevel((s), (dir), max((bias), 0.0))
#else
#define MOVRA_SAMPLE_BIAS_2D(t, s, uv, bias) (t).SampleBias((s), (uv), (bias))
#define MOVRA_SAMPLE_BIAS_CUBE(t, s, dir, bias) (t).SampleBias((s), (dir), (bias))
#endif

uint Swap(uint v, uint e)
{
    if (e == 1u) return ((v & 0x00FF00FFu) << 8) | ((v >> 8) & 0x00FF00FFu);
    if (e == 2u) return (v << 24) | ((v & 0xFF00u) << 8) | ((v >> 8) & 0xFF00u) | (v >> 24);
    if (e == 3u) return (v << 16) | (v >> 16);
    return v;
}

// The Xenos fetches 0 past the end of a buffer, not whatever memory follows it. The dword
// number is not called dword: that is a type name in HLSL.
uint LoadGuest(uint fetch, uint n)
{
    uint4 f = vf[fetch];
    if (n >= f.w) return 0u;
    uint address = f.x + n * 4u;
    uint v = (f.z != 0u) ? gphys.Load(address) : gmem.Load(address);
    return Swap(v, f.y);
}

float SignExtend(uint v, uint bits)
{
    uint shift = 32u - bits;
    return float(asint(v << shift) >> shift);
}

// Exponent 31 is an ordinary exponent on the Xenos: no infinities, no NaNs.
float XHalf(uint h)
{
    uint e = (h >> 10) & 0x1Fu;
    uint m = h & 0x3FFu;
    float s = (h & 0x8000u) != 0u ? -1.0 : 1.0;
    if (e == 0u) return s * float(m) * exp2(-24.0);
    return s * (1.0 + float(m) / 1024.0) * exp2(float(e) - 15.0);
}

float UnpackField(uint v, uint shift, uint bits, bool isSigned, bool norm)
{
    uint field = (v >> shift) & ((1u << bits) - 1u);
    if (isSigned)
    {
        float s = SignExtend(field, bits);
        return norm ? max(s / float((1u << (bits - 1u)) - 1u), -1.0) : s;
    }
    return norm ? float(field) / float((1u << bits) - 1u) : float(field);
}

float UnpackInt(uint v, bool isSigned)
{
    return isSigned ? float(asint(v)) : float(v);
}

float4 Unpack(uint w0, uint w1, uint w2, uint w3, uint format, bool isSigned, bool norm)
{
    float4 r = float4(0, 0, 0, 1);
    if (format == 6u)
    {
        r = float4(UnpackField(w0, 0u, 8u, isSigned, norm), UnpackField(w0, 8u, 8u, isSigned, norm),
                   UnpackField(w0, 16u, 8u, isSigned, norm), UnpackField(w0, 24u, 8u, isSigned, norm));
    }
    else if (format == 7u)
    {
        r = float4(UnpackField(w0, 0u, 10u, isSigned, norm), UnpackField(w0, 10u, 10u, isSigned, norm),
                   UnpackField(w0, 20u, 10u, isSigned, norm), UnpackField(w0, 30u, 2u, isSigned, norm));
    }
    else if (format == 25u)
    {
        r = float4(UnpackField(w0, 0u, 16u, isSigned, norm), UnpackField(w0, 16u, 16u, isSigned, norm), 0, 1);
    }
    else if (format == 26u)
    {
        r = float4(UnpackField(w0, 0u, 16u, isSigned, norm), UnpackField(w0, 16u, 16u, isSigned, norm),
                   UnpackField(w1, 0u, 16u, isSigned, norm), UnpackField(w1, 16u, 16u, isSigned, norm));
    }
    else if (format == 31u)
    {
        r = float4(XHalf(w0 & 0xFFFFu), XHalf(w0 >> 16), 0, 1);
    }
    else if (format == 32u)
    {
        r = float4(XHalf(w0 & 0xFFFFu), XHalf(w0 >> 16), XHalf(w1 & 0xFFFFu), XHalf(w1 >> 16));
    }
    else if (format == 33u)
    {
        r = float4(UnpackInt(w0, isSigned), 0, 0, 1);
    }
    else if (format == 34u)
    {
        r = float4(UnpackInt(w0, isSigned), UnpackInt(w1, isSigned), 0, 1);
    }
    else if (format == 35u)
    {
        r = float4(UnpackInt(w0, isSigned), UnpackInt(w1, isSigned), UnpackInt(w2, isSigned), UnpackInt(w3, isSigned));
    }
    else if (format == 36u)
    {
        r = float4(asfloat(w0), 0, 0, 1);
    }
    else if (format == 37u)
    {
        r = float4(asfloat(w0), asfloat(w1), 0, 1);
    }
    else if (format == 57u)
    {
        r = float4(asfloat(w0), asfloat(w1), asfloat(w2), 1);
    }
    else if (format == 38u)
    {
        r = float4(asfloat(w0), asfloat(w1), asfloat(w2), asfloat(w3));
    }
    else if (format == 16u)
    {
        r = float4(UnpackField(w0, 0u, 11u, isSigned, norm), UnpackField(w0, 11u, 11u, isSigned, norm),
                   UnpackField(w0, 22u, 10u, isSigned, norm), 1);
    }
    else if (format == 17u)
    {
        r = float4(UnpackField(w0, 0u, 10u, isSigned, norm), UnpackField(w0, 10u, 11u, isSigned, norm),
                   UnpackField(w0, 21u, 11u, isSigned, norm), 1);
    }
    return r;
}

float4 VFetch(uint fetch, float index, uint stride, uint offset, uint format, bool isSigned, bool norm)
{
    uint d = uint(max(index, 0.0)) * stride + offset;
    return Unpack(LoadGuest(fetch, d), LoadGuest(fetch, d + 1u), LoadGuest(fetch, d + 2u),
                  LoadGuest(fetch, d + 3u), format, isSigned, norm);
}

float4 VFetchK(uint k, float i)
{
    uint4 rec = vfl[k];
    float index = (rec.x & 0x10000u) != 0u ? round(i) : floor(i);
    float4 v = VFetch(rec.x & 0x7Fu, index, rec.y, rec.z, (rec.x >> 8) & 0x3Fu,
                      (rec.x & 0x4000u) != 0u, (rec.x & 0x8000u) != 0u);
    return v * exp2(SignExtend((rec.w >> 16) & 0x3Fu, 6u));
}

float4 VMerge(uint k, float4 old, float4 t)
{
    uint swz = vfl[k].w & 0xFFFu;
    float4 r = old;
    [unroll] for (uint c = 0u; c < 4u; c++)
    {
        uint s = (swz >> (3u * c)) & 7u;
        if (s < 4u) r[c] = t[s];
        else if (s == 4u) r[c] = 0.0;
        else if (s == 5u) r[c] = 1.0;
    }
    return r;
}

float3 CubeDirection(float3 stf)
{
    float sc = (stf.x - 1.5) * 2.0;
    float tc = (stf.y - 1.5) * 2.0;
    float face = round(stf.z);
    if (face == 0.0) return float3(1.0, -tc, -sc);
    if (face == 1.0) return float3(-1.0, -tc, sc);
    if (face == 2.0) return float3(sc, 1.0, tc);
    if (face == 3.0) return float3(sc, -1.0, -tc);
    if (face == 4.0) return float3(sc, -tc, 1.0);
    return float3(-sc, -tc, -1.0);
}

uint FetchMode(uint mode)
{
    bool wraps = mode == 0u || mode == 3u;
    if (gFilterOverride == 0) return wraps ? 3u : 2u;
    if (gFilterOverride == 1) return wraps ? 0u : 1u;
    return mode;
}

float PWLGammaToLinear(float g)
{
    g = saturate(g);
    float scale, offset;
    if (g < 64.0 / 255.0) { scale = 1.0 / 1024.0; offset = 0.0; }
    else if (g < 96.0 / 255.0) { scale = 2.0 / 1024.0; offset = -64.0; }
    else if (g < 192.0 / 255.0) { scale = 4.0 / 1024.0; offset = -256.0; }
    else { scale = 8.0 / 1024.0; offset = -1024.0; }
    float l = g * (255.0 * 1024.0 * scale) + offset;
    l = l + trunc(l * scale);
    return l / 1023.0;
}

float4 TFetchRaw(uint slot, float3 coord, bool denorm, bool vertexStage, float bias, float2 texel);

float4 TFetch(uint slot, float3 coord, bool denorm, bool vertexStage, float bias, float2 texel)
{
    float4 t = TFetchRaw(slot, coord, denorm, vertexStage, bias, texel);
    uint info = tinfo[slot].x;
    [unroll] for (uint c = 0u; c < 4u; c++)
    {
        if ((info & (1u << (24u + c))) != 0u) t[c] = PWLGammaToLinear(t[c]);
    }
    t *= exp2(SignExtend((info >> 8) & 0x3Fu, 6u));
    uint w = tinfo[slot].w;
    if ((w & 0x80000000u) != 0u)
    {
        float4 s = t;
        [unroll] for (uint k = 0u; k < 4u; k++)
        {
            uint sel = (w >> (8u + 3u * k)) & 7u;
            s[k] = sel < 4u ? t[sel] : (sel == 5u ? 1.0 : 0.0);
        }
        t = s;
    }
    return t;
}

float2 Mirror(float2 uv, uint info)
{
    if ((info & 0x10000000u) != 0u)
        uv.x = (info & 0x40000000u) != 0u ? abs(uv.x) : 1.0 - abs(frac(uv.x * 0.5) * 2.0 - 1.0);
    if ((info & 0x20000000u) != 0u)
        uv.y = (info & 0x80000000u) != 0u ? abs(uv.y) : 1.0 - abs(frac(uv.y * 0.5) * 2.0 - 1.0);
    return uv;
}

float4 TFetchRaw(uint slot, float3 coord, bool denorm, bool vertexStage, float bias, float2 texel)
{
    uint index = asuint(tbias[slot].y);
    uint info = tinfo[slot].x;
    uint dim = tinfo[slot].w & 0xFFu;
    if (dim == 2u)
    {
        Texture3D<float4> vol = gvol[NonUniformResourceIndex(index)];
        if (vertexStage) return vol.SampleLevel(sLinearClamp, coord, max(bias, 0.0));
        // The 2D macro takes any coordinate width; a vertex shader must not even contain a
        // SampleBias, reachable or not.
        uint m = info & 3u;
        if (m == 1u) return MOVRA_SAMPLE_BIAS_2D(vol, sLinearClamp, coord, bias);
        if (m == 2u) return MOVRA_SAMPLE_BIAS_2D(vol, sPointClamp, coord, bias);
        if (m == 3u) return MOVRA_SAMPLE_BIAS_2D(vol, sPointWrap, coord, bias);
        return MOVRA_SAMPLE_BIAS_2D(vol, sLinearWrap, coord, bias);
    }
    if (dim == 3u)
    {
        TextureCube<float4> cube = gcube[NonUniformResourceIndex(index)];
        float3 dir = CubeDirection(coord);
        if (vertexStage) return cube.SampleLevel(sLinearClamp, dir, max(bias, 0.0));
        return MOVRA_SAMPLE_BIAS_CUBE(cube, sLinearClamp, dir, bias);
    }
    Texture2D<float4> tex = gtex[NonUniformResourceIndex(index)];
    float2 size = max(float2(tinfo[slot].yz & 0xFFFFu), 1.0);
    float2 uv = denorm ? (coord.xy + texel) / size : coord.xy + texel / size;
    if ((info & 0x10000000u) != 0u) uv.x = 1.0 - abs(frac(uv.x * 0.5) * 2.0 - 1.0);
    if ((info & 0x20000000u) != 0u) uv.y = 1.0 - abs(frac(uv.y * 0.5) * 2.0 - 1.0);
    if ((info & 0x40000000u) != 0u) uv.x = abs(uv.x);
    if ((info & 0x80000000u) != 0u) uv.y = abs(uv.y);
    if ((info & 0x10000u) != 0u && (any(uv < 0.0) || any(uv > 1.0)))
        return (info & 0x20000u) != 0u ? float4(1, 1, 1, 1) : float4(0, 0, 0, 0);
    if ((info & 0x40000u) != 0u) uv.x = clamp(uv.x, 0.5 / size.x, 1.0 - 0.5 / size.x);
    if ((info & 0x80000u) != 0u) uv.y = clamp(uv.y, 0.5 / size.y, 1.0 - 0.5 / size.y);
    if (tbias[slot].z > 0.0) uv *= tbias[slot].zw;
    uint mode = FetchMode(info & 3u);
    if (vertexStage)
    {
        float level = max(bias, 0.0);
        if (mode == 2u) return tex.SampleLevel(sPointClamp, uv, level);
        if (mode == 3u) return tex.SampleLevel(sPointWrap, uv, level);
        if (gLevelWrap && mode == 0u) return tex.SampleLevel(sLinearWrap, uv, level);
        return tex.SampleLevel(sLinearClamp, uv, level);
    }
    if (mode == 1u) return MOVRA_SAMPLE_BIAS_2D(tex, sLinearClamp, uv, bias);
    if (mode == 2u) return MOVRA_SAMPLE_BIAS_2D(tex, sPointClamp, uv, bias);
    if (mode == 3u) return MOVRA_SAMPLE_BIAS_2D(tex, sPointWrap, uv, bias);
    uint aniso = (info >> 20) & 7u;
    if (aniso == 1u) return MOVRA_SAMPLE_BIAS_2D(tex, sAniso2Wrap, uv, bias);
    if (aniso == 2u) return MOVRA_SAMPLE_BIAS_2D(tex, sAniso4Wrap, uv, bias);
    if (aniso == 3u) return MOVRA_SAMPLE_BIAS_2D(tex, sAniso8Wrap, uv, bias);
    if (aniso == 4u) return MOVRA_SAMPLE_BIAS_2D(tex, sAniso16Wrap, uv, bias);
    return MOVRA_SAMPLE_BIAS_2D(tex, sLinearWrap, uv, bias);
}

float4 CubeOp(float4 a, float4 b)
{
    float3 v = float3(a.z, a.w, a.x);
    float3 m = abs(v);
    float ma, face, sc, tc;
    if (m.z >= m.x && m.z >= m.y)
    {
        ma = v.z; face = v.z < 0.0 ? 5.0 : 4.0; sc = v.z < 0.0 ? -v.x : v.x; tc = -v.y;
    }
    else if (m.y >= m.x)
    {
        ma = v.y; face = v.y < 0.0 ? 3.0 : 2.0; sc = v.x; tc = v.y < 0.0 ? -v.z : v.z;
    }
    else
    {
        ma = v.x; face = v.x < 0.0 ? 1.0 : 0.0; sc = v.x < 0.0 ? v.z : -v.z; tc = -v.y;
    }
    return float4(tc, sc, 2.0 * abs(ma), face);
}

// The Xenos multiplies a zero factor to zero even against infinity or NaN.
float4 Mul9(float4 a, float4 b)
{
    float4 r = a * b;
    [unroll] for (uint c = 0u; c < 4u; c++)
    {
        if (a[c] == 0.0 || b[c] == 0.0) r[c] = 0.0;
    }
    return r;
}

float Mul9(float a, float b)
{
    return (a == 0.0 || b == 0.0) ? 0.0 : a * b;
}

float Dot9(float4 a, float4 b)
{
    float4 p = Mul9(a, b);
    return p.x + p.y + p.z + p.w;
}

bool BoolConstant(uint4 b[2], uint index)
{
    return ((b[index >> 7][(index >> 5) & 3u] >> (index & 31u)) & 1u) != 0u;
}
