cbuffer C : register(b0) { int4 i; uint4 q; float4 f; };
float4 main(float4 p : SV_Position) : SV_Target {
  int k = (int)p.x * i.x + (i.y << 2);
  uint u = q.x >> 3;
  uint v = (uint)f.x;
  return float4(k, u, v, i.z == i.w);
}
