cbuffer C : register(b0) { float4 a; float4 b; int4 i; };
Texture2D<float4> tex : register(t0);
SamplerState smp : register(s0);
float4 main(float4 p : SV_Position) : SV_Target {
  float4 c = tex.Sample(smp, p.xy * a.xy);
  float4 d = tex.Load(int3(p.xy, 0));
  float x = dot(c.xyz, b.xyz) + abs(a.z);
  if (x > 0.5) { c = saturate(c * d); } else { c = max(c, d); }
  return c + float4(x, floor(x), b.w * b.z, -b.x);
}
