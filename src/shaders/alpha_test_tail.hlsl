    // Alpha test, alpha to mask and the render target's own limits, on the first colour.
    {
        float alpha = oC[0].a;
        float ref = pinfo2.x;
        uint func = pinfo.x;
        bool pass = func == 7u
            || (func == 1u && alpha < ref) || (func == 2u && alpha == ref)
            || (func == 3u && alpha <= ref) || (func == 4u && alpha > ref)
            || (func == 5u && alpha != ref) || (func == 6u && alpha >= ref);
        if (!pass) discard;
        if ((pinfo.z & 64u) != 0u)
        {
            uint2 q = uint2(input.pos.xy) & 1u;
            uint cell = 2u * q.x + q.y;
            float threshold = 1.0 - float((pinfo.z >> (8u + cell * 2u)) & 3u) * 0.25;
            if (alpha < threshold) discard;
        }
        oC[0] *= exp2(float(asint(pinfo.w)));
        if ((pinfo.z & 8u) != 0u) oC[0] = clamp(oC[0], -32.0, 32.0);
        if ((pinfo.z & 32u) != 0u) oC[0].a = round(saturate(oC[0].a) * 3.0) / 3.0;
        if (pinfo2.w > 0.0) oC[0].rgb = clamp(oC[0].rgb, 0.0, pinfo2.w);
        else if (pinfo2.w < 0.0) oC[0] = saturate(oC[0]);
        if ((pinfo.z & 0x20000u) != 0u) oC[0].rgb *= oC[0].a;
        if ((pinfo.z & 0x40000u) != 0u) oC[0].a *= oC[0].a;
    }
