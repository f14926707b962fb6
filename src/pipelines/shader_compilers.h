// The shader compilers, loaded at run time and never linked: fxc (d3dcompiler_47.dll) for the
// built-in shaders.
#pragma once

#include "d3d12/d3d12_extra.h"

namespace quab2gpu {

// Any thread. D3DCompile of d3dcompiler_47.dll, with its arguments and result. The module is
// loaded once per process: beside the host executable, else the system's. Stores null in
// *errors first (when errors is given); returns E_NOTIMPL when no D3DCompile could be found.
// The caller owns the blobs it receives.
HRESULT CallD3DCompile(const void* source, SIZE_T sourceSize, const char* sourceName,
                       const D3D_SHADER_MACRO* defines, ID3DInclude* include,
                       const char* entryPoint, const char* target, UINT flags1, UINT flags2,
                       ID3DBlob** code, ID3DBlob** errors);

}  // namespace quab2gpu
