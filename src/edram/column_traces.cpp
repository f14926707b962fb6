/*
 * Turns draws and texture fetches into diagnostic log lines about column-tiled surfaces and
 * resolved images. Draws gather in a map of distinct shapes for the frame held, and the first draw
 * of a different frame may turn that map into a summary before it is dropped. A fetch instead
 * passes a chain of filters, and one that gets through yields a single line. Both trace classes
 * hand their text back to the caller, so the process-wide wrappers at the end do the logging after
 * the trace locks are released.
 */
#include "edram/column_traces.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "command_processor/draw_context.h"
#include "command_processor/register_file.h"
#include "common/log.h"
#include "xenos/texture_format.h"

namespace quab2gpu {

namespace {

constexpr uint32_t kSummaryEveryFrames = 120;
constexpr uint32_t kSummaryShapes = 64;
constexpr size_t kSummaryCut = 1700;
constexpr size_t kMostFetchKeys = 4096;  // the set stops growing once it holds more

constexpr uint32_t kRegColorInfo = 0x2001;
constexpr uint32_t kRegDepthControl = 0x2200;
constexpr uint32_t kRegModeControl = 0x2205;  // PA_SU_SC_MODE_CNTL

void AppendFormat(std::string& text, const char* format, ...) MOVRA_PRINTF_FORMAT(2, 3);
// vsnprintf returns the length the whole text would have had, so a piece that does not fit is cut
// to the buffer less its terminator: 600 characters append 511. An empty result or an encoding
// error appends nothing.
void AppendFormat(std::string& text, const char* format, ...) {
  char piece[512];
  va_list args;
  va_start(args, format);
  const int length = std::vsnprintf(piece, sizeof piece, format, args);
  va_end(args);
  if (length <= 0) return;
  const size_t written = static_cast<size_t>(length);
  text.append(piece, written < sizeof piece ? written : sizeof piece - 1);
}

bool Active(bool (*active)()) { return !active || active(); }

struct ProcessTraces {
  ColumnDrawTrace draws;
  ColumnFetchTrace fetches;
};
// Built on first use and shared by all drawing threads, so the line budgets count for the whole
// process.
ProcessTraces& Traces() {
  static ProcessTraces traces;
  return traces;
}

}  // namespace

std::vector<std::string> FormatColumnDrawSummary(uint64_t frame, const ColumnDrawCounts& draws) {
  std::vector<std::string> lines;
  std::string text;
  const auto frameText = static_cast<unsigned long long>(frame);
  uint32_t written = 0;
  for (const auto& [shape, count] : draws) {
    // Tested before formatting, so exactly 64 shapes end without the dots and only a 65th adds
    // them.
    if (written == kSummaryShapes) {
      text += " ...";
      break;
    }
    const ColumnRect& guest = shape.guest;
    AppendFormat(text, " [surf %08X col %03X wo %08X b%u ox %d dc %08X %ld,%ld-%ld,%ld",
                 shape.surfaceInfo, shape.colourBase, shape.windowOffset, shape.flags,
                 shape.offsetX, shape.depthControl, static_cast<long>(guest.left),
                 static_cast<long>(guest.top), static_cast<long>(guest.right),
                 static_cast<long>(guest.bottom));
    if (shape.host != shape.guest) {
      AppendFormat(text, " -> %ld,%ld-%ld,%ld", static_cast<long>(shape.host.left),
                   static_cast<long>(shape.host.top), static_cast<long>(shape.host.right),
                   static_cast<long>(shape.host.bottom));
    }
    AppendFormat(text, "]=%u", count);
    ++written;
    // The cut comes after a whole shape, so no shape is split and a line may overshoot by one. If
    // it falls on the last shape, the closing line carries the legend alone.
    if (text.size() > kSummaryCut) {
      std::string line;
      AppendFormat(line, "column: frame %llu draws:", frameText);
      lines.push_back(line + text);
      text.clear();
    }
  }
  std::string last;
  AppendFormat(last,
               "column: frame %llu draws (b: 1 vertex window offset, 2 scissor offset disable, "
               "4 full scissor, 8 moved in x, 16 moved in y):",
               frameText);
  lines.push_back(last + text);
  return lines;
}

void ColumnDrawTrace::Record(const ColumnDrawShape& shape, uint64_t frame, bool (*active)(),
                             uint64_t lineLimit, std::vector<std::string>& lines) {
  std::lock_guard<std::mutex> hold(lock_);
  if (frame_ != frame) {
    // Frame 0 is the state before the first draw and also divides by 120, hence its own test. The
    // budget is asked last, so only a summary that will be written uses it up, and one summary
    // counts once however many lines it has. active() runs under the lock and must not call back
    // into this trace.
    if (frame_ != 0 && frame_ % kSummaryEveryFrames == 0 && !draws_.empty() && Active(active) &&
        summaries_.Take(lineLimit)) {
      std::vector<std::string> summary = FormatColumnDrawSummary(frame_, draws_);
      lines.insert(lines.end(), summary.begin(), summary.end());
    }
    draws_.clear();
    frame_ = frame;
  }
  ++draws_[shape];
}

bool ColumnImageHolds(const ColumnImage& image, uint32_t base) {
  if (!image.hasResource || base <= image.address) return false;
  // The product is 64-bit, and so is the sum below, so neither wraps. An image at 0x1000 of 64 x
  // 32 pixels and 4 bytes each spans 0x2000 bytes and holds bases 0x1001 to 0x2FFF.
  const uint64_t bytes = static_cast<uint64_t>(image.width) * image.rows *
                         (image.bytesPerPixel > 0 ? image.bytesPerPixel : 1);
  return base < image.address + bytes;
}

bool ColumnFetchTrace::Trace(const TextureFetch& fetch, const ColumnImage* image,
                             ColumnImageSearch search, uint64_t frame, bool (*active)(),
                             uint64_t lineLimit, std::string& line) {
  // Tested before the key is stored, so a fetch seen during the start delay can still be traced
  // later.
  if (!Active(active)) return false;
  const uint32_t base = fetch.physicalAddress();
  const uint32_t width = fetch.widthMinusOne() + 1;
  const uint32_t height = fetch.heightMinusOne() + 1;
  // Base, width and height share one number, distinct while both sizes fit 16 bits: 1A000000 at
  // 1280x720 gives 1A000000050002D0. The format is not part of it.
  const uint64_t key =
      static_cast<uint64_t>(base) << 32 | static_cast<uint64_t>(width) << 16 | height;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // The key is stored before the search, so a repeated fetch costs one lookup even when no image
    // was found for it.
    if (logged_.size() > kMostFetchKeys || !logged_.insert(key).second) return false;
  }
  ColumnImage found;
  if (!image) {
    // The search takes the resolved images' own lock: outside this trace's, which stays a leaf.
    if (!search || !search(base, &found)) return false;
  }
  if (!Active(active) || !lines_.Take(lineLimit)) return false;
  const uint32_t format = FoldTextureFormat(fetch.format());
  line.clear();
  if (image) {
    AppendFormat(line,
                 "column: fetch %08X %ux%u (format %u) reads the resolved image %ux%u (host "
                 "%ux%u, last resolved frame %llu, now %llu)",
                 base, width, height, format, image->width, image->rows, image->hostWidth,
                 image->hostHeight, static_cast<unsigned long long>(image->lastResolvedFrame),
                 static_cast<unsigned long long>(frame));
  } else {
    AppendFormat(line,
                 "column: fetch %08X %ux%u (format %u) is inside the resolved image %08X %ux%u "
                 "(+%X) and reads memory, not the image",
                 base, width, height, format, found.address, found.width, found.rows,
                 base - found.address);
  }
  return true;
}

uint64_t ColumnTraceLineLimitFrom(const char* text) {
  // Text that does not start with a number reads as 0, which silences the traces, while "50x"
  // reads as 50.
  if (!text || !*text) return 600;
  const int value = std::atoi(text);
  return value > 0 ? static_cast<uint64_t>(value) : 0;
}

uint64_t ColumnTraceLineLimit() {
  // The draw and fetch traces each count against this number with a budget of their own.
  static const uint64_t limit =
      ColumnTraceLineLimitFrom(std::getenv("MOVRA_TRACE_COLUMN_TILES_MAX"));
  return limit;
}

void TraceColumnDraws(const DrawContext& context, uint32_t windowOffset, const ColumnRect& guest,
                      const ColumnRect& host, uint32_t flags, int32_t offsetX, uint64_t frame,
                      const ColumnTraceGates& gates) {
  const uint32_t surfaceInfo = ReadViewRegister(context, reg::kSurfaceInfo);
  // The filter runs before the other registers are read, so a surface that is not traced costs one
  // read.
  if (gates.surface && !gates.surface(surfaceInfo)) return;
  ColumnDrawShape shape;
  shape.depthControl = ReadViewRegister(context, kRegDepthControl);
  shape.host = host;
  shape.guest = guest;
  shape.offsetX = offsetX;
  shape.colourBase = ReadViewRegister(context, kRegColorInfo) & 0xFFFu;
  shape.flags = flags;
  // The register bits are added to the caller's flags, so they become part of the shape by which
  // draws are counted.
  if (ReadViewRegister(context, kRegModeControl) & (1u << 16)) {
    shape.flags |= kColumnDrawVertexWindowOffset;
  }
  if (ReadViewRegister(context, reg::kWindowScissorTopLeft) & (1u << 31)) {
    shape.flags |= kColumnDrawScissorOffsetDisable;
  }
  shape.windowOffset = windowOffset;
  shape.surfaceInfo = surfaceInfo;
  std::vector<std::string> lines;
  Traces().draws.Record(shape, frame, gates.active, ColumnTraceLineLimit(), lines);
  for (const std::string& line : lines) LogPrintf("%s", line.c_str());
}

void TraceColumnFetch(const TextureFetch& fetch, const ColumnImage* image, ColumnImageSearch search,
                      uint64_t frame, const ColumnTraceGates& gates) {
  std::string line;
  // Only the start delay gates a fetch; the surface filter is not consulted here.
  if (Traces().fetches.Trace(fetch, image, search, frame, gates.active, ColumnTraceLineLimit(),
                             line)) {
    LogPrintf("%s", line.c_str());
  }
}

}  // namespace quab2gpu
