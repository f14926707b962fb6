// The game's UI overlay: positions in the UI's coordinate space, mapped to clip space by the
// four root constants; colour times the bound texture (linear, clamped).
cbuffer Ortho : register(b0) {
  float2 scale;
  float2 translate;
};
Texture2D overlayTexture : register(t0);
SamplerState overlaySampler : register(s0);

struct VsIn {
  float2 position : POSITION;
  float2 uv : TEXCOORD;
  float4 color : COLOR;
};

struct VsOut {
  float4 position : SV_Position;
  float2 uv : TEXCOORD;
  float4 color : COLOR;
};

VsOut vs_main(VsIn input) {
  VsOut output;
  output.position = float4(input.position * scale + translate, 0.0, 1.0);
  output.uv = input.uv;
  output.color = input.color;
  return output;
}

float4 ps_main(VsOut input) : SV_Target {
  return input.color * overlayTexture.Sample(overlaySampler, input.uv);
}
