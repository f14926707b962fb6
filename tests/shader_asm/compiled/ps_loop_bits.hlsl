cbuffer C : register(b0) { float4 a; uint4 q; };
float4 main(float4 p : SV_Position) : SV_Target {
  float4 r = 0;
  for (int n = 0; n < 4; n++) { r.x += a.x; }
  r.z = (float)((q.x ^ q.y) & 0xff);
  r.w = min(a.z, a.w) / a.x;
  return r;
}
