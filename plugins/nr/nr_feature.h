// The neural post-pass of movra-nr: the start of the runtime beside the plug-in, one feature
// for the frame size and preset (made again when either changes, the replaced ones released
// three evaluations later), and the evaluation on the host's command list. No threads and no
// locks: the host calls one export at a time on its drawing thread.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "jovgpu/plugin_records.h"
#include "ngx_layer.h"

#if defined(__MINGW_PRINTF_FORMAT)
#define MOVRA_NR_PRINTF(formatIndex, firstArgument) \
  __attribute__((__format__(__MINGW_PRINTF_FORMAT, formatIndex, firstArgument)))
#else
#define MOVRA_NR_PRINTF(formatIndex, firstArgument) \
  __attribute__((__format__(printf, formatIndex, firstArgument)))
#endif

namespace quab2gpu {

using NrLogSinkFn = void (*)(const char* line);

// The two models of the runtime: 1 "full", 2 "fast".
constexpr int32_t kNrPresetFull = 1;
constexpr int32_t kNrPresetFast = 2;
// A replaced feature is released once the evaluation number has moved past its retirement by
// more than this: the GPU may still be running the frames that used it.
constexpr uint64_t kNrRetireEvaluations = 3;

// Any thread. The preset a value of MOVRA_NR_PRESET selects: 1 for a value of 1 to 7 characters
// that reads whole as the integer 1 ("1", "01", "+1"), else 2 (also for null).
int32_t ParseNrPreset(const char* value);
// The drawing thread: the preset of MOVRA_NR_PRESET as the environment has it now.
int32_t NrPresetFromEnvironment();
// Any thread. The name of an NGX result: the failure codes 0xBAD00001 to 0xBAD00012 by name, 1
// "Success", anything else "error".
const char* NgxResultName(uint32_t result);

// One plug-in's state. The exports run the process's one; tests make their own over a scripted
// entry layer and runtime.
class NrFeature {
 public:
  // MovraNrInit's first step: copies the record (its sink takes the plug-in's lines from now).
  void Keep(const NrInitDesc& desc);
  // MovraNrInit's start after the runtime is bound: copies `desc`, starts NGX with the project
  // identifier and `folder` as its one search path, allocates both parameter blocks and starts
  // the runtime. True (and "nvngx_dlssnr.dll loaded") when it started; false with one line.
  bool Start(const NrInitDesc& desc, const std::wstring& folder, NgxEntryLayer& layer,
             const NgxRuntime& runtime);
  // MovraNrEvaluate: false unless started and the record's kind is 1.
  bool Evaluate(const NrInputs& inputs);
  // MovraNrShutdown: releases every feature, shuts the runtime down, destroys the blocks.
  void Shutdown();

  bool ready() const { return ready_; }
  // For the log: the plug-in's sink from the start's record (null before it).
  NrLogSinkFn sink() const { return desc_.log; }
  void Log(const char* format, ...) const MOVRA_NR_PRINTF(2, 3);

  // What the tests look at.
  NgxParameters* creationParameters() const { return creation_; }
  NgxParameters* evaluationParameters() const { return evaluation_; }
  size_t retiredCount() const { return retired_.size(); }
  const NgxFeatureHandle* liveFeature() const { return live_.handle; }

 private:
  struct Live {
    NgxFeatureHandle* handle = nullptr;
    uint32_t width = 0, height = 0;
    int32_t preset = 0;
  };
  struct Retired {
    NgxFeatureHandle* handle;
    uint64_t number;
  };
  void Retire(uint64_t number);
  void ReleaseRetired(uint64_t number);
  bool Create(const NrInputs& inputs, int32_t preset);

  NrInitDesc desc_{};
  NgxEntryLayer* layer_ = nullptr;
  NgxRuntime runtime_;
  std::wstring folder_;
  const wchar_t* searchPath_ = nullptr;
  bool ngxStarted_ = false;
  bool ready_ = false;
  NgxParameters* creation_ = nullptr;
  NgxParameters* evaluation_ = nullptr;
  Live live_;
  // The size (and preset) whose creation failed last; not tried again until one changes.
  bool failed_ = false;
  uint32_t failedWidth_ = 0, failedHeight_ = 0;
  int32_t failedPreset_ = 0;
  std::vector<Retired> retired_;
  uint64_t evaluations_ = 0;
  uint32_t evaluateFailures_ = 0;
};

// NGX's log callback: the first 60 messages of the process go to the sink of the last started
// plug-in as "dlss5 ngx: <message>", trailing CR and LF removed. Any thread.
void NrNgxLogCallback(const char* message, int32_t level, int32_t component);

}  // namespace quab2gpu
