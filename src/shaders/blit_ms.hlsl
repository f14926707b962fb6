// Resolve blits from a multisampled surface; the program puts "#define SAMPLES <count>" first.
// Depth and colour share t0: each entry point reads only one of them.

Texture2DMS<float, SAMPLES> depthMs : register(t0);
Texture2DMS<float4, SAMPLES> colorMs : register(t0);

float ps(BlitVsOut input) : SV_Target
{
    return depthMs.Load(SourcePixel(input.pos), 0);
}

float4 psColor(BlitVsOut input) : SV_Target
{
    int2 p = SourcePixel(input.pos);
    float4 sum = float4(0.0, 0.0, 0.0, 0.0);
    for (int i = 0; i < SAMPLES; i++)
        sum += colorMs.Load(p, i);
    return FinishColor(sum / SAMPLES * scale);
}
