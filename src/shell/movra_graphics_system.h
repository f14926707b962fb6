// The plug-in's front door: the graphics-system object the host drives, and the core's start.
#pragma once

#include <filesystem>

#include "jov/jovruntime.h"

namespace quab2gpu {

class MovraGraphicsSystem final : public jov::system::IGraphicsSystem {
 public:
  MovraGraphicsSystem() = default;
  ~MovraGraphicsSystem() override;

  int MarkReady() override;
  // Host thread, once, before the interrupt, ring and write-back slots are called.
  int SetupGuestGpu(jov::runtime::FunctionDispatcher* dispatcher,
                    jov::system::KernelState* kernelState) override;
  bool IsReady() override;
  int Reserved4() override;
  int Reserved5() override;
  void SetInterruptCallback(uint32_t callback, uint32_t userData) override;
  void SetRingBuffer(uint32_t address, uint32_t sizeLog2) override;
  void SetRptrWriteback(uint32_t address, uint32_t blockSizeLog2) override;
  void SetStorageRoot(const std::filesystem::path& root) override;
  // Stops the core's background work; a second call does nothing. The host may end the
  // process as soon as it returns.
  void Shutdown() override;

 private:
  bool ready = false;
  bool running = false;
  std::filesystem::path storageRoot;
};

// Set-up thread, once: opens the log file and starts the debug server, presenter and vertical blank.
void StartGpu();
// Stops the core's background work: every thread of the plug-in is joined, or parked for good
// where it holds nothing (the guest threads, the presenter), so that the process may exit at
// once. Waits for work in progress: a packet, a guest callback, the presenter's start-up.
void ShutdownGpu();
// Any thread. Set while the core runs.
bool GpuRunning();

}  // namespace quab2gpu
