cbuffer C : register(b0) { float4 a; float4 b; };
[numthreads(8, 4, 1)]
void main() { }
