// Resolve blits from a multisampled surface; the program puts "#define SAMPLES <count>" first.
// Depth and colour share t0: each entry point reads only one of them.

Texture2DMS<float, SAMPLES> depthMs : register(t0);
Texture2DMS<float4, SAMPLES> colorMs : register(t0);

float ps(float4 pos : SV_Position) : SV_Target
{
    return depthMs.Load(SOURCE_PIXEL(pos), 0);
}

float4 psColor(float4 pos : SV_Position) : SV_Target
{
    int2 p = SOURCE_PIXEL(pos);
    float4 c = float4(0.0, 0.0, 0.0, 0.0);
    for (int i = 0; i < SAMPLES; i++)
        c += colorMs.Load(p, i);
    c = c / SAMPLES * scale;
    FINISH_COLOR(c)
    return c;
}
