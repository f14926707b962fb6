// The shader compilers, loaded at run time and never linked: fxc (d3dcompiler_47.dll) for
// DXBC, and DXC (dxcompiler.dll with dxil.dll beside the host executable) for DXIL, which runs
// in movra-dxc worker processes, else in a dxc.exe process per shader, else in this process
// behind a crash guard. Each choice is made once per process, on first use.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "d3d12/d3d12_extra.h"

namespace quab2gpu {

// Any thread. The arguments and result of D3DCompile. Stores null in *errors first (when
// given); E_NOTIMPL when d3dcompiler_47.dll or its entry could not be found. The first call
// loads the compiler: beside the host executable, else the system's.
HRESULT CallD3DCompile(LPCVOID source, SIZE_T sourceSize, LPCSTR sourceName,
                       const D3D_SHADER_MACRO* defines, ID3DInclude* include, LPCSTR entryPoint,
                       LPCSTR target, UINT flags1, UINT flags2, ID3DBlob** code, ID3DBlob** errors);

// Any thread. D3DCreateBlob, or E_NOTIMPL when it could not be found.
HRESULT CallD3DCreateBlob(SIZE_T size, ID3DBlob** blob);

// Any thread. Whether DxcCreateInstance of dxcompiler.dll beside the host executable was found
// (never with MOVRA_FXC set). The first call loads it.
bool DxcAvailable();

// Any thread. Compiles HLSL to DXIL (shader model 6.0; a pixel or a vertex shader) on the
// process's DXC path. Stores null in *object and *errors (when given) first. S_OK with an
// object that is a whole shader container; E_NOTIMPL without DXC; otherwise a failure, the
// compiler's status for a compile error. Message text goes to *errors whenever the compiler gave
// any (on the dxc.exe path only for a failed compile), and so does the reason when a compile
// succeeded with bytes that are no container. The caller owns the blobs. Never falls back to
// another compiler or path.
HRESULT CompileDxc(const std::string& hlsl, bool pixel, ID3DBlob** object, ID3DBlob** errors);

// Any thread. The host executable's folder with its trailing separator, whatever its length;
// empty when it cannot be read.
std::wstring ExeDirectory();

// Any thread. A new job object that ends its processes when it is closed; null on failure.
HANDLE CreateWorkerJob();

// Any thread. The one job object of the compiler processes (worker and dxc.exe), made on first
// use and never closed: its processes end with the game at the latest. May be null.
HANDLE WorkerJob();

// Any thread. Fills `bytes` with the whole file; false when it cannot be opened.
bool ReadWholeFile(const std::wstring& path, std::string& bytes);

// Any thread. Releases what *blob holds and stores the text blob's ID3D10Blob interface there;
// the query's result.
HRESULT BlobAsD3DBlob(IDxcBlobUtf8* text, ID3DBlob** blob);

// Any thread. MOVRA_TEST_DXC_FAULT as a countdown: N above 0 makes the N-th compile attempt of
// a path meet a fault. Each path reads it once into its own countdown.
int32_t ReadTestDxcFault();

// Any thread. Counts the countdown down when it is above 0; true for the call that brings it
// to 0.
bool TestFaultDue(std::atomic<int32_t>& countdown);

// How long a compile on a process path may take before its process is ended and the attempt
// counts as a crash (dxc.exe) or a dead worker.
struct CompilerTimeouts {
  uint32_t workerReplyMs = 180000;
  uint32_t dxcExeMs = 180000;
};

// Any thread. The current limits.
CompilerTimeouts GetCompilerTimeouts();

// Any thread; for tests, which shorten them. Applies to compiles that start afterwards.
void SetCompilerTimeouts(const CompilerTimeouts& timeouts);

// A blob that owns a byte string: bytes read from a pipe or a file, handed out as a compiler
// blob. Made with one reference; the last Release deletes it.
class BytesBlob final : public ID3D10Blob {
 public:
  explicit BytesBlob(std::string bytes) : bytes_(std::move(bytes)) {}
  BytesBlob(const BytesBlob&) = delete;
  BytesBlob& operator=(const BytesBlob&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  LPVOID STDMETHODCALLTYPE GetBufferPointer() override;
  SIZE_T STDMETHODCALLTYPE GetBufferSize() override;

 private:
  ~BytesBlob() = default;

  std::atomic<ULONG> references_{1};
  std::string bytes_;
};

}  // namespace quab2gpu
