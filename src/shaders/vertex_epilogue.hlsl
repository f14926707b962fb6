}
void GuestVS(uint vindex, out float4 opos, out float4 o[16])
{
    float4 unusedPointSize;
    GuestVS(vindex, opos, o, unusedPointSize);
}

// One host vertex per invocation: the guest index (or the prepared list), the kind of vertex it
// stands for, the guest program, then the guest viewport transform done by hand because the
// host's fixed viewport covers the whole target.
VSOut main(uint id : SV_VertexID)
{
    VSOut r;
    uint mode = vte.y;
    uint e;
    if ((mode & 1u) != 0u)
    {
        uint i = id;
        if ((mode & 2u) != 0u)
        {
            // Odd triangles of a strip swap their first two vertices to keep the winding.
            uint t = id / 3u, k = id % 3u;
            if ((t & 1u) == 0u) i = t + k;
            else i = t + (k == 0u ? 1u : (k == 1u ? 0u : 2u));
        }
        else if ((mode & 64u) != 0u)
        {
            uint q = id / 6u, k = id % 6u;
            i = 4u * q + (k < 3u ? k : (k == 3u ? 0u : k - 2u));
        }
        uint endian = (mode >> 4) & 3u;
        if ((mode & 8u) != 0u)
        {
            e = i;
        }
        else if ((mode & 4u) != 0u)
        {
            e = gphys.Load(vte.z + 4u * i);
            if (endian == 2u) e = Swap(e, 2u);
            else if (endian == 1u) e = Swap(e, 1u);
        }
        else
        {
            uint address = vte.z + 2u * i;
            uint word = gphys.Load(address & ~3u);
            e = (address & 2u) != 0u ? (word >> 16) : (word & 0xFFFFu);
            if (endian == 1u || endian == 2u) e = ((e & 0xFFu) << 8) | (e >> 8);
        }
        e += vte.w;
    }
    else
    {
        e = gmem.Load(vinfo.x + 4u * id);
    }

    bool isPoint = (vinfo.y & 2u) != 0u;
    bool rect = !isPoint && (e & 0x80000000u) != 0u;
    bool patch = !isPoint && (e >> 30) == 1u;
    float2 pointOffset = float2(0.0, 0.0);
    r.pcoord = float2(0.0, 0.0);
    if (patch)
    {
        float f = max(float((e >> 24) & 0x3Fu), 1.0);
        gTess = true;
        gTessUV = float2(float((e >> 6) & 0x3Fu), float(e & 0x3Fu)) / f;
        float4 opts;
        GuestVS((e >> 12) & 0xFFFu, r.pos, r.o, opts);
    }
    else if (!isPoint && !rect)
    {
        float4 opts;
        GuestVS(e, r.pos, r.o, opts);
    }
    else
    {
        uint first = e & 0x1FFFFFFFu;
        uint idx[3];
        idx[0] = first;
        idx[1] = 0u;
        idx[2] = 0u;
        uint count = 1u;
        if (rect)
        {
            uint at = vinfo.x + 4u * first;
            idx[0] = gmem.Load(at);
            idx[1] = gmem.Load(at + 4u);
            idx[2] = gmem.Load(at + 8u);
            count = 3u;
        }
        float4 vp[3];
        float4 vo[48];
        float pointSize = 0.0;
        // One call site, so the guest program is inlined once however many vertices it runs for.
        for (uint j = 0u; j < count; j++)
        {
            float4 tp, to[16], tpts;
            GuestVS(idx[j], tp, to, tpts);
            vp[j] = tp;
            for (uint c = 0u; c < 16u; c++) vo[j * 16u + c] = to[c];
            if (j == 0u) pointSize = tpts.x;
        }
        if (isPoint)
        {
            uint corner = (e >> 29) & 3u;
            float2 diameter = pointSize > 0.0 ? float2(pointSize, pointSize) : vpoint.xy;
            diameter = clamp(diameter, vpoint.z, vpoint.w);
            r.pcoord = float2(float(corner & 1u), float(corner >> 1));
            pointOffset = (r.pcoord * 2.0 - 1.0) * diameter * 0.5;
            r.pos = vp[0];
            for (uint c = 0u; c < 16u; c++) r.o[c] = vo[c];
        }
        else
        {
            // The guest sends three corners; the fourth completes the parallelogram across the
            // longest side, whose opposite vertex is the right angle.
            float2 p0 = vp[0].xy / vp[0].w, p1 = vp[1].xy / vp[1].w, p2 = vp[2].xy / vp[2].w;
            float d12 = dot(p2 - p1, p2 - p1), d02 = dot(p2 - p0, p2 - p0), d01 = dot(p1 - p0, p1 - p0);
            uint ra = 2u;
            if (d12 >= d02 && d12 >= d01) ra = 0u;
            else if (d02 >= d01) ra = 1u;
            uint e1 = (ra + 1u) % 3u, e2 = (ra + 2u) % 3u;
            uint role = (e >> 29) & 3u;
            if (role == 0u)
            {
                r.pos = vp[e1] + vp[e2] - vp[ra];
                for (uint c = 0u; c < 16u; c++) r.o[c] = vo[e1 * 16u + c] + vo[e2 * 16u + c] - vo[ra * 16u + c];
            }
            else
            {
                uint v = role == 1u ? e1 : (role == 2u ? e2 : ra);
                r.pos = vp[v];
                for (uint c = 0u; c < 16u; c++) r.o[c] = vo[v * 16u + c];
            }
        }
    }

    float2 size = float2(vinfo.zw);
    uint vtx = vte.x;
    float4 p = r.pos;
    bool flat = abs(p.w - 1.0) <= 0.0001;
    if (!flat) p.xy *= vwide.xy;
    float w = p.w;
    float3 s = p.xyz;
    if ((vtx & 0x100u) == 0u) s.xy /= w;
    if ((vtx & 0x200u) == 0u) s.z /= w;
    if ((vtx & 1u) != 0u) s.x *= vscale.x;
    if ((vtx & 2u) != 0u) s.x += voffset.x;
    if ((vtx & 4u) != 0u) s.y *= vscale.y;
    if ((vtx & 8u) != 0u) s.y += voffset.y;
    if ((vtx & 16u) != 0u) s.z *= vscale.z;
    if ((vtx & 32u) != 0u) s.z += voffset.z;
    bool screen = (vtx & 0x30Fu) == 0x300u;
    bool snap = screen && (vtx & 0x40000000u) != 0u;
    if (snap) s.xy = ceil(s.xy);
    if (screen && !snap && (vtx & 0x80000000u) != 0u) s.xy += 0.5;
    if (vscale.w > 0.0) s.xy *= float2(vscale.w, voffset.w);
    if (screen && !snap && (vtx & 0x80000000u) == 0u) s.xy += 0.5;
    if (!screen && (vtx & 0x10000000u) != 0u) s.xy += 0.5;
    s.xy += pointOffset;
    if ((vtx & 0x100u) != 0u) w = 1.0;
    float2 ndc = float2(s.x / size.x * 2.0 - 1.0, 1.0 - s.y / size.y * 2.0);
    // Vertices on the left and right edges of the 16:9 image stay on the edges of the wide one.
    if (flat && vwide.w > 0.5 && vwide.z < 1.0 && !screen && abs(ndc.x) < 0.999) ndc.x *= vwide.z;
    float zc = s.z * w;
    // Dividing and multiplying back loses geometry at z = w to rounding past the far plane.
    if ((vtx & 0x20000300u) == 0u)
        zc = p.z * ((vtx & 16u) != 0u ? vscale.z : 1.0) + ((vtx & 32u) != 0u ? voffset.z : 0.0) * w;
    zc += vdepth.x * w;
    r.pos = float4(ndc * w, zc, w);
    return r;
}
