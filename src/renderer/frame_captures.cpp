/*
 * Picks the frames whose shown image is copied back from the GPU, records those copies at the
 * frame end, and later turns the mapped bytes into PNG or raw files, hashes or averages in the
 * log. The triggers and a pending shot set one shared dump frame. ReadBackDecision tests it and
 * records the copy, ResolvedImageDumps may add copies of the resolved images, and WriteFrameDumps
 * maps the results. That last step needs the recorded list to have finished on the GPU and the
 * frame counter to be unchanged, because WriteFrameImage works out the kind of output from the
 * frame number again.
 */
#include "renderer/frame_captures.h"

#include <windows.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "command_processor/draw_context.h"
#include "common/log.h"
#include "common/png_writer.h"
#include "common/switches.h"
#include "d3d12/d3d12_extra.h"
#include "d3d12/d3d12_transition.h"
#include "debug_protocol/name_rules.h"
#include "diagnostics/debug_server.h"
#include "edram/pass_placement.h"
#include "edram/resolved_images.h"
#include "platform/clock.h"
#include "renderer/command_recorder.h"
#include "renderer/frame_counters.h"
#include "renderer/frame_end.h"
#include "renderer/renderer.h"
#include "renderer/submission.h"

namespace quab2gpu {
namespace {

using Microsoft::WRL::ComPtr;

constexpr uint32_t kRawWidth = 640;
constexpr uint32_t kRawHeight = 360;
// SweepStatistic indexes its input with this size, so the image is first scaled to it and
// rectangles are given in 1280 x 720 coordinates whatever the output size is.
constexpr uint32_t kSweepWidth = 1280;
constexpr uint32_t kSweepHeight = 720;
// These two are compared with the format kept in a ResolvedImage: four 16-bit halves a pixel here,
// one 32-bit float for the next. Other values are read as four bytes a pixel.
constexpr uint32_t kFormatRgba16F = 10;
constexpr uint32_t kFormatDepth = 41;
// The 64-bit FNV-1a start value and prime, used by RegionHash.
constexpr uint64_t kFnvBasis = 0xCBF29CE484222325ull;
constexpr uint64_t kFnvPrime = 0x100000001B3ull;
constexpr uint32_t kRegionBrightFrom = 91;

// One resolved image copied this frame, written at the frame's end.
struct ResolveDump {
  // Destination of the recorded copy. It must stay alive until the GPU has executed the list, so
  // the state holds it until the dump is written or dropped.
  ComPtr<ID3D12Resource> buffer;
  uint32_t address = 0;
  int32_t index = 0;  // 0 the image itself, i its i-th earlier target
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t rowPitch = 0;
  uint32_t format = 0;
};

// Frame-ending thread only.
struct CaptureState {
  bool settingsRead = false;
  CaptureSettings settings;
  // The frame to read back, 0 for none. It starts from the settings, and a later trigger or shot
  // overwrites it, so one dump is scheduled at a time.
  uint64_t dumpFrame = 0;
  bool keyWasDown = false;
  bool tallDone = false;
  bool timedCaptureDone = false;
  // The timed capture counts from the first RunCaptureTriggers call, not from process start. The
  // timed dump below keeps a start of its own.
  bool captureStartTaken = false;
  int64_t captureStart = 0;
  bool dumpStartTaken = false;
  int64_t dumpStart = 0;
  // While set, somebody waits for a result: each frame step that gives the shot up clears it and
  // reports false through ShotWritten.
  bool shotPending = false;
  std::string shotPath;
  // True between the recording of the output copy and WriteFrameDumps, which consumes it.
  bool readBack = false;
  uint32_t width = 0;  // size of the copy in the output read-back buffer
  uint32_t height = 0;
  std::vector<ResolveDump> dumps;
  bool dumpsReleaseAtExit = false;
  std::string folder;  // the capture folder; empty for the working folder
};

// Never destroyed: the frame end may run while exit handlers do.
CaptureState& State() {
  static CaptureState* state = new CaptureState;
  return *state;
}

// A missing or unreadable value gives 0, which the timed triggers take as switched off because
// they test for more than 0.
double ReadSeconds(const char* name) {
  const char* text = std::getenv(name);
  return text != nullptr ? std::atof(text) : 0.0;
}

uint64_t ReadDecimal(const char* name) {
  const char* text = std::getenv(name);
  return text != nullptr ? std::strtoull(text, nullptr, 10) : 0;
}

// Reads the environment at the first call and also seeds the dump frame. Code that sets the dump
// frame itself must call this first, or a later first call would overwrite its value.
CaptureSettings& Settings() {
  CaptureState& state = State();
  if (!state.settingsRead) {
    state.settingsRead = true;
    CaptureSettings& read = state.settings;
    read.dumpFrame = ReadDecimal("MOVRA_DUMP_FRAME");
    read.dumpEvery = ReadDecimal("MOVRA_DUMP_EVERY");
    read.sweepLength = ReadSweepSetting();
    read.captureAt = ReadSeconds("MOVRA_CAPTURE_AT");
    read.dumpAt = ReadSeconds("MOVRA_DUMP_AT");
    read.regionOk = ParseRegionHash(std::getenv("MOVRA_REGION_HASH"), &read.region);
    state.dumpFrame = read.dumpFrame;
  }
  return state.settings;
}

// MOVRA_SKIP_VS as a switch: also read back the frame after the dump frame.
bool SecondFrameWanted() {
  static Switch skipVertexShaders("MOVRA_SKIP_VS");
  return skipVertexShaders.on;
}

bool InSweepWindow(const CaptureState& state, uint64_t frame) {
  const uint32_t length = state.settings.sweepLength;
  const uint64_t dump = state.dumpFrame;
  // With dump frame 100 and length 3 the window is 100, 101 and 102. The comparison before the
  // subtraction keeps the unsigned difference from wrapping for earlier frames.
  return length != 0 && dump != 0 && frame >= dump && frame - dump < length;
}

std::filesystem::path CapturePath(const std::string& name) {
  const std::filesystem::path relative = std::filesystem::u8path(name);
  const std::string& folder = State().folder;
  // Joining with an absolute name would drop the folder, which is why shot names pass
  // CaptureNameAccepted before they get here.
  return folder.empty() ? relative : std::filesystem::u8path(folder) / relative;
}

std::string Shown(const std::filesystem::path& path) {
  // u8string holds char8_t, which printf-style logging can't take, so the bytes are copied into a
  // plain string.
  const std::u8string text = path.generic_u8string();
  return std::string(text.begin(), text.end());
}

// The folders above `path`, made with the error-code form: false, with one line, when they
// cannot be made.
bool MakeParentFolders(const std::filesystem::path& path) {
  const std::filesystem::path parent = path.parent_path();
  // A bare name such as frame.png has no parent and needs no folder.
  if (parent.empty()) return true;
  std::error_code error;
  std::filesystem::create_directories(parent, error);
  if (!error) return true;
  LogPrintf("renderer: can't make the folder %s (%s)", Shown(parent).c_str(),
            error.message().c_str());
  return false;
}

// 640 x 360 nearest samples of the frame, RGBA, rows top to bottom, no header.
bool WriteRaw(const std::filesystem::path& path, const uint8_t* rgba, uint32_t width,
              uint32_t height) {
  const std::vector<uint8_t> raw = NearestScaled(rgba, width, height, kRawWidth, kRawHeight);
  // The wide form opens names outside the process code page, which the narrow fopen could not.
  FILE* file = _wfopen(path.c_str(), L"wb");
  if (file == nullptr) return false;
  const bool written = std::fwrite(raw.data(), 1, raw.size(), file) == raw.size();
  // fclose comes first in the expression so that the file is closed after a short write too. Its
  // result counts because buffered bytes may fail to reach the disk only then.
  return std::fclose(file) == 0 && written;
}

// Needs at least one character before the ending and matches lower case alone: "a.raw" is raw,
// ".raw" and "a.RAW" become PNG.
bool EndsWithRaw(const std::string& path) {
  return path.size() >= 5 && path.compare(path.size() - 4, 4, ".raw") == 0;
}

// Writes one capture file below the capture folder; "renderer: wrote ..." for the file written,
// the failure otherwise.
bool WriteCapture(const std::string& name, uint64_t frameNumber, const uint8_t* rgba,
                  uint32_t width, uint32_t height, bool raw) {
  const std::filesystem::path path = CapturePath(name);
  if (!MakeParentFolders(path)) return false;
  const bool written =
      raw ? WriteRaw(path, rgba, width, height) : WritePng(path, width, height, rgba);
  if (!written) {
    LogPrintf("renderer: can't write %s", Shown(path).c_str());
    return false;
  }
  LogPrintf("renderer: wrote %s (frame %llu: %u draws, %u skipped)", Shown(path).c_str(),
            static_cast<unsigned long long>(frameNumber), FrameDrawCount().load(),
            FrameSkippedDrawCount().load());
  return true;
}

// Ends the pending shot whatever happens: a refused name and a failed write both reach ShotWritten
// with false.
void WriteShot(CaptureState& state, uint64_t frameNumber, const uint8_t* rgba, uint32_t width,
               uint32_t height) {
  const std::string path = state.shotPath;
  state.shotPending = false;
  bool written = false;
  if (!CaptureNameAccepted(path)) {
    LogPrintf("renderer: refused the capture name %s: not a relative path below the output "
              "folder",
              path.c_str());
  } else {
    written = WriteCapture(path, frameNumber, rgba, width, height, EndsWithRaw(path));
  }
  ShotWritten(path, written);
}

// The state is never destroyed, so its buffers need this explicit release at exit.
void ReleaseDumpsAtExit() { State().dumps.clear(); }

// Writes each resolved image copied this frame, then releases all the buffers. One that can't be
// mapped is skipped without stopping the others.
void WriteResolveDumps(CaptureState& state, uint64_t frameNumber) {
  for (ResolveDump& dump : state.dumps) {
    void* mapped = nullptr;
    const D3D12_RANGE read{0, size_t{dump.rowPitch} * dump.height};
    if (FAILED(dump.buffer->Map(0, &read, &mapped)) || mapped == nullptr) {
      LogPrintf("renderer: can't map the resolve dump of %08X", dump.address);
      continue;
    }
    DepthSpread spread;
    const std::vector<uint8_t> rgba =
        ResolveDumpPixels(static_cast<const uint8_t*>(mapped), dump.width, dump.height,
                          dump.rowPitch, dump.format, &spread);
    // The empty range tells the driver that the CPU wrote nothing.
    const D3D12_RANGE none{0, 0};
    dump.buffer->Unmap(0, &none);
    if (dump.format == kFormatDepth)
      LogPrintf("resolve dump: depth %08X %ux%u min %g max %g strictly-inside %llu (%g to %g, "
                "drawn stretched)",
                dump.address, dump.width, dump.height, spread.minimum, spread.maximum,
                static_cast<unsigned long long>(spread.inside), spread.lo, spread.hi);
    char name[64];
    // The longest result is 55 characters, with two ten-digit sizes and an eleven-character index,
    // so it fits the buffer.
    std::snprintf(name, sizeof name, "out/res/%08X_%ux%u_v%d.png", dump.address, dump.width,
                  dump.height, dump.index);
    WriteCapture(name, frameNumber, rgba.data(), dump.width, dump.height, false);
  }
  state.dumps.clear();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Settings and conversions

uint32_t ReadSweepSetting() {
  // The text must hold three numbers, but only the count matters here: "0,5,16" gives 16 frames,
  // and a missing or shorter text gives 0, no sweep.
  const char* text = std::getenv("MOVRA_SWEEP");
  unsigned start = 0, step = 0, count = 0;
  if (text == nullptr || std::sscanf(text, "%u,%u,%u", &start, &step, &count) != 3) return 0;
  return count;
}

bool ParseRegionHash(const char* text, CaptureRect* region) {
  if (text == nullptr) return false;
  unsigned x = 0, y = 0, width = 0, height = 0;
  // The caller's region stays untouched unless all four numbers are read.
  if (std::sscanf(text, "%u,%u,%u,%u", &x, &y, &width, &height) != 4) return false;
  *region = CaptureRect{x, y, width, height};
  return true;
}

// Runs FNV-1a over one bit per pixel, bright or not, and folds the result to 32 bits. Small shade
// changes leave the hash alone unless they cross the limit: a largest channel of 90 gives 0, 91
// gives 1.
uint32_t RegionHash(const uint8_t* rgba, uint32_t width, uint32_t height,
                    const CaptureRect& region) {
  uint64_t h = kFnvBasis;
  // The sums are made in 64 bits so that a huge rectangle can't wrap, then clipped to the image: x
  // 1270 and width 20 in a 1280 wide image cover ten pixels. A region wholly outside hashes no
  // pixel.
  const uint64_t bottom = std::min<uint64_t>(uint64_t{region.y} + region.height, height);
  const uint64_t right = std::min<uint64_t>(uint64_t{region.x} + region.width, width);
  for (uint64_t y = region.y; y < bottom; ++y) {
    for (uint64_t x = region.x; x < right; ++x) {
      const uint8_t* p = rgba + (y * width + x) * 4;
      const uint8_t largest = std::max({p[0], p[1], p[2]});
      h = (h ^ (largest >= kRegionBrightFrom ? 1u : 0u)) * kFnvPrime;
    }
  }
  return static_cast<uint32_t>(h ^ (h >> 32));
}

SweepAverages SweepStatistic(const uint8_t* rgba, const char* text) {
  unsigned x = 0, y = 0, width = 1, height = 1;
  // Numbers that can't be read keep their defaults, so "10,20" means the single pixel at 10,20 and
  // a null text the pixel at 0,0.
  if (text != nullptr) std::sscanf(text, "%u,%u,%u,%u", &x, &y, &width, &height);
  // An empty rectangle would divide by zero: it counts as one pixel wide or high.
  width = std::max(width, 1u);
  height = std::max(height, 1u);
  const uint64_t bottom = std::min<uint64_t>(uint64_t{y} + height, kSweepHeight);
  const uint64_t right = std::min<uint64_t>(uint64_t{x} + width, kSweepWidth);
  uint64_t sums[3] = {};
  for (uint64_t row = y; row < bottom; ++row) {
    for (uint64_t column = x; column < right; ++column) {
      const uint8_t* p = rgba + (row * kSweepWidth + column) * 4;
      for (int c = 0; c < 3; ++c) sums[c] += p[c];
    }
  }
  // The divisor is the rectangle asked for, not its clipped part, so pixels outside count as
  // black: x 1279, width 2, height 1 with a red of 200 averages to 100. Fractions are dropped.
  const uint64_t area = uint64_t{width} * height;
  return SweepAverages{sums[0] / area, sums[1] / area, sums[2] / area};
}

// Decodes a 16-bit half so that each input gives a finite number: 0x3800 has exponent 14 and
// mantissa 0, hence 2 to the power -1, or 0.5.
float HalfToDumpFloat(uint16_t half) {
  const uint32_t exponent = (half >> 10) & 0x1F;
  const uint32_t mantissa = half & 0x3FF;
  float value;
  if (exponent == 31) {
    // Infinities and NaNs become the largest finite half, so HalfChannelByte never converts a NaN
    // to an integer.
    value = 65504.0f;
  } else if (exponent == 0) {
    // Subnormal halves have no implicit leading one; the last factor is about 2 to the power -14.
    value = static_cast<float>(mantissa) * (1.0f / 1024.0f) * 6.1035e-05f;
  } else {
    value = std::ldexp(1.0f + static_cast<float>(mantissa) * (1.0f / 1024.0f),
                       static_cast<int>(exponent) - 15);
  }
  return (half & 0x8000) != 0 ? -value : value;
}

// Clamps to 0 to 1 and rounds to the nearest byte: 0.5 gives 127.5 + 0.5 = 128, negative values
// give 0.
uint8_t HalfChannelByte(uint16_t half) {
  const float value = HalfToDumpFloat(half);
  if (value > 1.0f) return 255;
  return static_cast<uint8_t>(std::max(value, 0.0f) * 255.0f + 0.5f);
}

DepthSpread MeasureDepth(const float* values, size_t count) {
  DepthSpread spread;
  if (count == 0) return spread;
  spread.minimum = values[0];
  spread.maximum = values[0];
  for (size_t i = 0; i < count; ++i) {
    const float v = values[i];
    spread.minimum = std::min(spread.minimum, v);
    spread.maximum = std::max(spread.maximum, v);
    // The range used for stretching leaves out exact 0 and 1, as a cleared background at either
    // end would otherwise flatten the contrast of the values between.
    if (v > 0.0f && v < 1.0f) {
      spread.lo = std::min(spread.lo, v);
      spread.hi = std::max(spread.hi, v);
      ++spread.inside;
    }
  }
  return spread;
}

// Keeps 0 black and 1 white, and stretches what lies between over 0.1 to 0.9 so that it stays
// distinct from both. With lo 0.25 and hi 0.75, a value of 0.5 gives 0.25 * 0.8 / 0.5 + 0.1 = 0.5,
// byte 128.
uint8_t DepthGrey(float value, const DepthSpread& spread) {
  float grey;
  if (value <= 0.0f) {
    grey = 0.0f;
  } else if (value >= 1.0f) {
    grey = 1.0f;
  } else if (value > 0.0f && value < 1.0f && spread.hi > spread.lo) {
    grey = (value - spread.lo) * 0.8f / (spread.hi - spread.lo) + 0.1f;
  } else {
    // Also reached when all inside values are equal, where the stretch would divide by zero.
    grey = 0.5f;  // also a value that is no number
  }
  return static_cast<uint8_t>(grey * 255.0f + 0.5f);
}

// Converts padded GPU rows into tightly packed RGBA bytes. `rows` must hold rowPitch * height
// bytes, and `spread` is filled for the depth format alone.
std::vector<uint8_t> ResolveDumpPixels(const uint8_t* rows, uint32_t width, uint32_t height,
                                       uint32_t rowPitch, uint32_t format, DepthSpread* spread) {
  std::vector<uint8_t> rgba(size_t{width} * height * 4);
  if (format == kFormatDepth) {
    std::vector<float> values(size_t{width} * height);
    // Row by row, because the pitch may exceed width * 4 and the padding must not land among the
    // values.
    for (uint32_t y = 0; y < height; ++y)
      std::memcpy(&values[size_t{y} * width], rows + size_t{y} * rowPitch, size_t{width} * 4);
    const DepthSpread measured = MeasureDepth(values.data(), values.size());
    for (size_t i = 0; i < values.size(); ++i) {
      const uint8_t grey = DepthGrey(values[i], measured);
      rgba[i * 4 + 0] = grey;
      rgba[i * 4 + 1] = grey;
      rgba[i * 4 + 2] = grey;
    }
    if (spread != nullptr) *spread = measured;
  } else if (format == kFormatRgba16F) {
    for (uint32_t y = 0; y < height; ++y) {
      const uint8_t* row = rows + size_t{y} * rowPitch;
      for (uint32_t x = 0; x < width; ++x) {
        for (uint32_t c = 0; c < 3; ++c) {
          uint16_t half;
          std::memcpy(&half, row + (size_t{x} * 4 + c) * 2, 2);
          rgba[(size_t{y} * width + x) * 4 + c] = HalfChannelByte(half);
        }
      }
    }
  } else {
    for (uint32_t y = 0; y < height; ++y)
      std::memcpy(&rgba[size_t{y} * width * 4], rows + size_t{y} * rowPitch, size_t{width} * 4);
  }
  // Alpha is made opaque for all formats, so that whatever the image kept there can't hide its
  // colours in a viewer.
  for (size_t i = 3; i < rgba.size(); i += 4) rgba[i] = 255;
  return rgba;
}

// Takes the source pixel at the rounded-down position, which stays below the source size. From
// 1920 to 1280 wide, target columns 0, 1, 2 read source columns 0, 1, 3. An empty source gives an
// all-zero image.
std::vector<uint8_t> NearestScaled(const uint8_t* rgba, uint32_t width, uint32_t height,
                                   uint32_t toWidth, uint32_t toHeight) {
  std::vector<uint8_t> out(size_t{toWidth} * toHeight * 4);
  if (width == 0 || height == 0) return out;
  for (uint32_t y = 0; y < toHeight; ++y) {
    const size_t sy = static_cast<size_t>(uint64_t{height} * y / toHeight);
    for (uint32_t x = 0; x < toWidth; ++x) {
      const size_t sx = static_cast<size_t>(uint64_t{x} * width / toWidth);
      std::memcpy(&out[(size_t{y} * toWidth + x) * 4], &rgba[(sy * width + sx) * 4], 4);
    }
  }
  return out;
}

bool CaptureNameAccepted(std::string_view name) {
  // The output-path rule of the debug server: its own names (below "out") as it takes them,
  // any other as a path below a folder.
  if (name.empty()) return false;
  if (OutputFileAccepted(name)) return true;
  // The prefix serves the test alone: "shots/a.png" is checked as "out/shots/a.png" but still
  // written to shots/a.png.
  std::string below = "out/";
  below.append(name);
  return OutputFileAccepted(below);
}

// ---------------------------------------------------------------------------------------------
// Decisions

void RunCaptureTriggers(uint64_t frame, const TriggerInputs& inputs) {
  CaptureState& state = State();
  const CaptureSettings& settings = Settings();
  const uint64_t traced = DrawTraceFrame();
  // A trace requested elsewhere takes the dump along when it lies ahead and after the dump frame
  // already set. Past or earlier trace frames change nothing.
  if (traced > state.dumpFrame && traced > frame) state.dumpFrame = traced;

  // Fires on the press, not while the key is held. Trace and dump get the same number, so that the
  // draw trace and the image describe one frame.
  if (inputs.keyDown && !state.keyWasDown && inputs.foregroundOurs) {
    SetDrawTraceFrame(frame + 2);
    state.dumpFrame = frame + 2;
    LogPrintf("capture: F12 pressed, tracing frame %llu", static_cast<unsigned long long>(frame + 2));
  }
  // Updated even when another window is in front, so bringing this one forward with the key still
  // held doesn't count as a press.
  state.keyWasDown = inputs.keyDown;

  // Happens once a run and schedules an image without a draw trace. A timed capture due in the
  // same call overrides its frame, as it comes later.
  if (inputs.tallPassSeen && !state.tallDone) {
    state.tallDone = true;
    state.dumpFrame = frame + 1;
    LogPrintf("capture: tall pass seen, dumping frame %llu",
              static_cast<unsigned long long>(frame + 1));
  }

  if (!state.captureStartTaken) {
    state.captureStartTaken = true;
    state.captureStart = inputs.nowNs;
  }
  if (settings.captureAt > 0.0 && !state.timedCaptureDone &&
      static_cast<double>(inputs.nowNs - state.captureStart) / 1e9 >= settings.captureAt) {
    state.timedCaptureDone = true;
    SetDrawTraceFrame(frame + 2);
    state.dumpFrame = frame + 2;
    LogPrintf("capture: MOVRA_CAPTURE_AT reached, tracing frame %llu",
              static_cast<unsigned long long>(frame + 2));
  }
}

// Dumps the current frame, so it must run before the read-back decision of the same frame. It
// waits for a front image and yields to a dump frame that is already set.
void RunTimedDump(uint64_t frame, bool frontFound, int64_t nowNs) {
  CaptureState& state = State();
  const CaptureSettings& settings = Settings();
  if (!state.dumpStartTaken) {
    state.dumpStartTaken = true;
    state.dumpStart = nowNs;
  }
  if (state.dumpFrame == 0 && settings.dumpAt > 0.0 && frontFound &&
      static_cast<double>(nowNs - state.dumpStart) / 1e9 >= settings.dumpAt)
    state.dumpFrame = frame;
}

// Without a front image there is nothing to copy, whatever is scheduled. With an interval of 60,
// frames 0, 60, 120 and so on qualify.
bool DecideReadBack(uint64_t frame, bool frontFound) {
  CaptureState& state = State();
  const CaptureSettings& settings = Settings();
  if (!frontFound) return false;
  const uint64_t dump = state.dumpFrame;
  return InSweepWindow(state, frame) ||
         (dump != 0 && (frame == dump || (frame == dump + 1 && SecondFrameWanted()))) ||
         (settings.dumpEvery != 0 && frame % settings.dumpEvery == 0);
}

// Makes one output per frame, the first that applies: pending shot, region hash, interval image,
// sweep step, then the single dump. Reordering the tests changes which file a frame produces when
// several apply.
void WriteFrameImage(uint64_t frame, uint64_t frameNumber, const uint8_t* rgba, uint32_t width,
                     uint32_t height) {
  CaptureState& state = State();
  const CaptureSettings& settings = Settings();
  // A pending screenshot claims its frame before the other outputs, so that the debug server
  // always hears its result.
  if (state.shotPending) return WriteShot(state, frameNumber, rgba, width, height);
  const uint64_t every = settings.dumpEvery;
  const bool multiple = every != 0 && frame % every == 0;
  bool intervalOutputs = true;
  // With a region given, interval frames log a hash in place of an image, even when one of them is
  // the dump frame.
  if (every != 0 && settings.regionOk) {
    if (multiple) {
      LogPrintf("region: frame %llu hash %08X", static_cast<unsigned long long>(frame),
                RegionHash(rgba, width, height, settings.region));
      return;
    }
    intervalOutputs = false;
  }
  // The dump frame is let through here, so it becomes a sweep step or frame.png even if it is a
  // multiple of the interval.
  if (intervalOutputs && multiple && frame != state.dumpFrame) {
    char name[40];
    std::snprintf(name, sizeof name, "out/frames/%05llu.png", static_cast<unsigned long long>(frame));
    WriteCapture(name, frameNumber, rgba, width, height, false);
    return;
  }
  if (InSweepWindow(state, frame)) {
    const unsigned long long step = frame - state.dumpFrame;
    if (const char* stat = std::getenv("MOVRA_SWEEP_STAT")) {
      // The statistic assumes the fixed sweep size, so the frame is scaled before it is measured.
      const std::vector<uint8_t> q = NearestScaled(rgba, width, height, kSweepWidth, kSweepHeight);
      const SweepAverages averages = SweepStatistic(q.data(), stat);
      LogPrintf("sweep %llu: %llu %llu %llu", step,
                static_cast<unsigned long long>(averages.red),
                static_cast<unsigned long long>(averages.green),
                static_cast<unsigned long long>(averages.blue));
      return;
    }
    char name[32];
    std::snprintf(name, sizeof name, "out/sweep/%03llu.png", step);
    WriteCapture(name, frameNumber, rgba, width, height, false);
    return;
  }
  // What remains is the dump frame itself or the extra frame after it, which gets the second name.
  WriteCapture(frame == state.dumpFrame ? "frame.png" : "frame2.png", frameNumber, rgba, width,
               height, false);
}

uint64_t CaptureDumpFrame() { return State().dumpFrame; }

// ---------------------------------------------------------------------------------------------
// The frame end's steps

void CaptureTriggers(uint32_t) {
  static Switch noCaptureKey("MOVRA_NO_CAPTURE_KEY");
  TriggerInputs inputs;
  // The top bit of the key state means that the key is down at this moment.
  inputs.keyDown = !noCaptureKey.on && (GetAsyncKeyState(VK_F12) & 0x8000) != 0;
  // Stays 0 when no window is in the foreground, which doesn't match this process.
  DWORD process = 0;
  if (HWND foreground = GetForegroundWindow()) GetWindowThreadProcessId(foreground, &process);
  inputs.foregroundOurs = process == GetCurrentProcessId();
  inputs.tallPassSeen = TakeTallPassSeen();
  inputs.nowNs = NowNs();
  RunCaptureTriggers(FrameCounter(), inputs);
}

// Call it before ReadBackDecision of the same frame: it makes the current frame the dump frame,
// replacing any dump scheduled before.
void SetShotPending(bool pending, const std::string& path) {
  CaptureState& state = State();
  // Called for its side effect: the first read of the settings seeds the dump frame and would undo
  // the value set below.
  Settings();
  state.shotPending = pending;
  state.shotPath = pending ? path : std::string();
  if (pending) state.dumpFrame = FrameCounter();
}

void TimedDump(bool frontFound) { RunTimedDump(FrameCounter(), frontFound, NowNs()); }

// Records the copy of the shown image into the read-back buffer and returns whether it did. The
// pixels can be read after the GPU has run the list, in WriteFrameDumps.
bool ReadBackDecision(DrawContext& context, ID3D12Resource* shown) {
  CaptureState& state = State();
  // Cleared first, so that no early return leaves an older frame's copy marked as ready.
  state.readBack = false;
  if (!DecideReadBack(FrameCounter(), shown != nullptr)) {
    if (state.shotPending) {  // not reached while the frame end takes shots of found images only
      state.shotPending = false;
      ShotWritten(state.shotPath, false);
    }
    return false;
  }
  ID3D12Resource* readback = RendererState().outputReadback.Get();
  const D3D12_RESOURCE_DESC desc = ResourceDesc(shown);
  // The mapped rows are later taken as four bytes a pixel in RGBA order, so other formats are
  // turned down here.
  if (readback == nullptr || desc.Format != DXGI_FORMAT_R8G8B8A8_UNORM) {
    LogPrintf("renderer: frame %llu can't be read back (image format %u)",
              static_cast<unsigned long long>(FrameCounter()), static_cast<unsigned>(desc.Format));
    if (state.shotPending) {
      state.shotPending = false;
      ShotWritten(state.shotPath, false);
    }
    return false;
  }
  // The shown image (in the copy-source state here), at most the output size the read-back
  // buffer was made for.
  state.width = std::min<uint32_t>(static_cast<uint32_t>(desc.Width), OutputWidth());
  state.height = std::min<uint32_t>(desc.Height, OutputHeight());
  rec::Copy copy{};
  copy.dst.pResource = readback;
  copy.dst.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
  copy.dst.PlacedFootprint.Offset = 0;
  copy.dst.PlacedFootprint.Footprint.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
  copy.dst.PlacedFootprint.Footprint.Width = state.width;
  copy.dst.PlacedFootprint.Footprint.Height = state.height;
  copy.dst.PlacedFootprint.Footprint.Depth = 1;
  // The pitch follows the output width even when the image is narrower. WriteFrameDumps computes
  // it the same way, and the two must agree or the rows shear.
  copy.dst.PlacedFootprint.Footprint.RowPitch = ReadbackRowPitch(OutputWidth());
  copy.src.pResource = shown;
  copy.src.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
  copy.src.SubresourceIndex = 0;
  // The box limits the source to the size chosen above, as the image may be larger than the
  // buffer's layout.
  copy.hasBox = 1;
  copy.box = D3D12_BOX{0, 0, 0, state.width, state.height, 1};
  CurrentRecorder(context).Append(kOpCopy, copy);
  state.readBack = true;
  return true;
}

// Gives the image a read-back buffer of its own and records the copy. With `inCopySource` false
// the image must be in the shader-resource state, to which it is returned afterwards.
void DumpResolvedImage(DrawContext& context, uint32_t address, const ResolvedImage& image,
                       int32_t index, bool inCopySource) {
  ID3D12Resource* resource = image.resource.Get();
  if (resource == nullptr) return;
  const D3D12_RESOURCE_DESC desc = ResourceDesc(resource);
  ResolveDump dump;
  dump.address = address;
  dump.index = index;
  dump.width = static_cast<uint32_t>(desc.Width);
  dump.height = desc.Height;
  // The image's own format names the conversion; the copy takes the resource's.
  dump.format = image.format;
  const uint32_t bytes = desc.Format == DXGI_FORMAT_R16G16B16A16_FLOAT ? 8 : 4;
  // D3D12 wants buffer rows aligned to 256 bytes: 1000 pixels of 4 bytes are 4000, rounded up to
  // 4096.
  dump.rowPitch = (dump.width * bytes + 255) & ~255u;
  CreateBufferResource(dump.buffer, uint64_t{dump.rowPitch} * dump.height,
                       D3D12_HEAP_TYPE_READBACK, D3D12_RESOURCE_STATE_COPY_DEST);
  CommandRecorder& recorder = CurrentRecorder(context);
  const D3D12_RESOURCE_BARRIER toCopy = TransitionBarrier(
      resource, D3D12_RESOURCE_STATE_ALL_SHADER_RESOURCE, D3D12_RESOURCE_STATE_COPY_SOURCE, 0);
  const D3D12_RESOURCE_BARRIER back = TransitionBarrier(
      resource, D3D12_RESOURCE_STATE_COPY_SOURCE, D3D12_RESOURCE_STATE_ALL_SHADER_RESOURCE, 0);
  // A barrier from the wrong starting state is invalid, so an image already in the copy-source
  // state gets neither this one nor the one back.
  if (!inCopySource) recorder.ResourceBarrier(1, &toCopy);
  rec::Copy copy{};
  copy.dst.pResource = dump.buffer.Get();
  copy.dst.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
  copy.dst.PlacedFootprint.Offset = 0;
  copy.dst.PlacedFootprint.Footprint.Format = desc.Format;
  copy.dst.PlacedFootprint.Footprint.Width = dump.width;
  copy.dst.PlacedFootprint.Footprint.Height = dump.height;
  copy.dst.PlacedFootprint.Footprint.Depth = 1;
  copy.dst.PlacedFootprint.Footprint.RowPitch = dump.rowPitch;
  copy.src.pResource = resource;
  copy.src.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
  copy.src.SubresourceIndex = 0;
  recorder.Append(kOpCopy, copy);
  if (!inCopySource) recorder.ResourceBarrier(1, &back);
  State().dumps.push_back(std::move(dump));
}

void ResolvedImageDumps(DrawContext& context, bool readBack) {
  CaptureState& state = State();
  if (!state.dumpsReleaseAtExit) {
    state.dumpsReleaseAtExit = true;
    std::atexit(ReleaseDumpsAtExit);
  }
  // Drops copies of an earlier frame that were not written, so they can't appear under this frame.
  state.dumps.clear();
  if (!readBack) return;
  const uint64_t traced = DrawTraceFrame();
  // The variable adds these dumps to every frame that is read back; otherwise they need a draw
  // trace frame to be set and the current frame to be the dump frame.
  const bool wanted = std::getenv("MOVRA_DUMP_RESOLVES") != nullptr ||
                      (traced != 0 && FrameCounter() == state.dumpFrame);
  if (!wanted) return;
  // The front image is in the copy-source state from the frame end's own barrier until after
  // this step.
  ID3D12Resource* front = RetainedFrontImage();
  std::lock_guard<std::mutex> hold(ResolvedImageLock);
  ForEachResolvedImage([&](uint32_t address, const ResolvedImage& image) {
    DumpResolvedImage(context, address, image, 0, image.resource.Get() == front);
    // Earlier targets count from 1, since 0 stands for the image itself; the number ends up in the
    // file name.
    int32_t index = 1;
    for (const ResolvedImage& earlier : image.previousTargets)
      DumpResolvedImage(context, address, earlier, index++, earlier.resource.Get() == front);
  });
}

// Run it after the GPU has completed the frame's list, as mapping does not wait for the copies.
// The resolved images are written first and don't depend on the output copy.
void WriteFrameDumps(uint64_t frameNumber) {
  CaptureState& state = State();
  WriteResolveDumps(state, frameNumber);
  if (!state.readBack) return;
  state.readBack = false;
  ID3D12Resource* readback = RendererState().outputReadback.Get();
  const uint32_t pitch = ReadbackRowPitch(OutputWidth());
  std::vector<uint8_t> rgba(size_t{state.width} * state.height * 4);
  void* mapped = nullptr;
  const D3D12_RANGE read{0, size_t{pitch} * state.height};
  if (FAILED(readback->Map(0, &read, &mapped)) || mapped == nullptr) {
    LogPrintf("renderer: can't map the frame's read-back buffer");
    if (state.shotPending) {
      state.shotPending = false;
      ShotWritten(state.shotPath, false);
    }
    return;
  }
  for (uint32_t y = 0; y < state.height; ++y)
    std::memcpy(&rgba[size_t{y} * state.width * 4],
                static_cast<const uint8_t*>(mapped) + size_t{y} * pitch, size_t{state.width} * 4);
  const D3D12_RANGE none{0, 0};
  readback->Unmap(0, &none);
  for (size_t i = 3; i < rgba.size(); i += 4) rgba[i] = 255;
  // The counter must still give the number the read-back was decided on. `frameNumber` goes into
  // the log line alone.
  WriteFrameImage(FrameCounter(), frameNumber, rgba.data(), state.width, state.height);
}

// The environment is read first, so that a later first read can't replace the test's settings.
void SetCaptureSettingsForTest(const CaptureSettings& settings) {
  Settings();
  CaptureState& state = State();
  state.settings = settings;
  state.dumpFrame = settings.dumpFrame;
}

// Rebuilds the state in the same storage, so the pointer in State stays valid. The settings are
// read from the environment again at the next use; only the folder survives.
void ResetCapturesForTest() {
  CaptureState& state = State();
  const std::string folder = state.folder;
  state.~CaptureState();
  new (&state) CaptureState;
  state.folder = folder;
}

void SetCaptureFolderForTest(const std::string& folder) { State().folder = folder; }

}  // namespace quab2gpu
