// The client of the neural-rendering plug-in movra-nr.dll. The first LoadNrPlugin loads it from
// this module's folder, checks that it belongs to this build and starts it with the renderer's
// device and queue; every failure turns the neural pass off for the process with one line that
// says why (the module is never freed). Afterwards the scene step forwards one NrInputs record a
// frame. No locks: only the thread that runs the scene step calls these.
#pragma once

#include <cstdint>
#include <string>

#include "d3d12/d3d12_extra.h"
#include "jovgpu/plugin_records.h"

namespace quab2gpu {

// Drawing thread (scene step), each frame the pass is wanted. Loads and starts the plug-in on
// the first call; every later call returns whether that worked.
bool LoadNrPlugin(ID3D12Device* device, ID3D12CommandQueue* queue);

// Drawing thread (scene step). False while the plug-in is not ready; else the plug-in's answer.
// The first three failed passes are logged; the plug-in stays ready for the next frame.
bool CallNrEvaluate(const NrInputs* inputs);

// Shuts the plug-in down when it is ready; it is not ready afterwards. Nothing calls it during a
// run: the plug-in lives until the process ends.
void CallNrShutdown();

// The `log` of the plug-in's start record: each line as "nr: <line>".
void NrLogSink(const char* text);

// Any thread. The line LoadNrPlugin logs when LoadLibraryExW failed with `error` on a file that
// `exists` (or not): "not found" for error 126 on a missing file, else "could not be loaded"
// with the error and, for 126 on a file that is there, ": a DLL it needs is missing".
std::string NrLoadFailureLine(uint32_t error, bool exists);

}  // namespace quab2gpu
