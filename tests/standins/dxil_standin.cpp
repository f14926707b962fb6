// Test fixture, never shipped: a dxil.dll of our own, loaded beside dxcompiler.dll as the real
// validator would be. It only tells whether it was loaded.
#include <windows.h>

extern "C" __declspec(dllexport) int StandinDxilLoaded() { return 1; }
