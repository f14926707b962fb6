/*
 * Works out which host image a resolve's copy belongs to and at which row or column offset it
 * lands. DecideResolveDestination copies the call into plain inputs, and DecideDestination
 * searches the resolved images through the DestinationImages interface, implemented here over the
 * process-wide map. The search steps back from the copy's address to the start of the image that
 * would contain it, then lets recent images correct the height or take the copy as a band. The
 * remaining functions format trace lines about the outcome and limit how many are written.
 */
#include "edram/resolve_destination.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "common/log.h"
#include "common/log_budget.h"
#include "common/switches.h"
#include "edram/column_traces.h"
#include "edram/pass_placement.h"
#include "edram/resolved_images.h"
#include "xenos/texture_format.h"

namespace quab2gpu {
namespace {

// Addresses are 29 bits wide. Subtracting offsets from them may wrap below zero, and the mask
// brings the result back into range.
constexpr uint32_t kAddressMask = 0x1FFFFFFFu;
constexpr uint32_t kMostRows = 2048;
constexpr uint32_t kSlotDescriptors = 8192;

std::string Format(const char* format, ...) MOVRA_PRINTF_FORMAT(1, 2);
std::string Format(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  const int length = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (length <= 0) return {};
  // vsnprintf returns the length the full text would have had, so it is capped at the 1023
  // characters the buffer can hold.
  return std::string(text, std::min(static_cast<size_t>(length), sizeof text - 1));
}

uint32_t DestPitch(uint32_t destPitch) { return destPitch & 0x3FFF; }
uint32_t DestHeight(uint32_t destPitch) { return (destPitch >> 16) & 0x3FFF; }

// Rounds down and stops at 4: 1 gives 0, 4 gives 2, 8 gives 3, and 16 or more gives 4. An input of
// 0 gives 0.
uint32_t Log2(uint32_t bytes) {
  uint32_t k = 0;
  while (k < 4 && (1u << (k + 1)) <= bytes) ++k;
  return k;
}

// The tiled byte offset of column `left` in a destination of `pitch` pixels.
uint32_t ColumnOffset(uint32_t left, uint32_t pitch, uint32_t tileBpp) {
  // The pitch is rounded up to whole 32-pixel tiles, so 1000 becomes 1024. Row 0 is used because
  // the caller accounts for rows separately.
  return TiledOffset2D(left, 0, (pitch + 31) & ~31u, Log2(tileBpp));
}

// Why a resolve is no column by its window offset, in the trace's order; null when it is one.
const char* NoColumnReason(const DestinationInputs& in, bool placed) {
  const int32_t left = in.rect.left;
  const uint32_t pitch = DestPitch(in.destPitch);
  // The first failing test supplies the label, so the order decides what the trace reports. A
  // window offset of -640 with a rectangle starting at 640 and a pitch of 1280 passes every test
  // and is a column.
  if (in.switches & kNoColumnTiles) return "no (MOVRA_NO_COLUMN_TILES)";
  if (placed) return "no (placed in image)";
  if (in.windowX >= 0) return "no (window x offset >= 0)";
  if (left != -in.windowX) return "no (rect left != -window x)";
  if (left % 32 != 0) return "no (rect left not 32-aligned)";
  // The cast is sound here: the tests above leave only a left edge equal to the negated negative
  // offset, which is positive.
  if (static_cast<uint32_t>(left) >= pitch) return "no (rect left past the pitch)";
  return nullptr;
}

// The process-wide map under ResolvedImageLock, which the caller holds.
class MapImages final : public DestinationImages {
 public:
  bool Find(uint32_t address, DestinationImage& out) const override {
    const ResolvedImage* image = FindResolvedImageLocked(address);
    if (image == nullptr) return false;
    // The record is a copy, so the search keeps no pointer into the map. An entry without a
    // resource is still found, and hasTexture tells the two cases apart.
    out = Record(address & kAddressMask, *image);
    return true;
  }
  void Walk(const std::function<void(const DestinationImage&)>& visit) const override {
    ForEachResolvedImage(
        [&](uint32_t address, const ResolvedImage& image) { visit(Record(address, image)); });
  }
  uint64_t Serial() const override { return ResolveSerial(); }

 private:
  static DestinationImage Record(uint32_t address, const ResolvedImage& image) {
    // The values follow the member order of DestinationImage, so reordering that struct means
    // reordering this list.
    return {address,      image.resource != nullptr, image.width,
            image.rows,   image.format,              image.bytesPerPixel,
            image.lastResolvedFrame, image.serial};
  }
};

// Two budgets, so that a run of dropped copies cannot use up the lines meant for decisions.
struct TraceCounters {
  LogBudget decisions;  // the decision line and the clear line
  LogBudget dropped;    // the empty and dropped copies
};
TraceCounters& Counters() {
  static TraceCounters counters;
  return counters;
}

}  // namespace

uint32_t DestinationSwitches() {
  // In the order of the switch bits.
  static SwitchBits<5> s{"MOVRA_RESOLVE_IMAGE_BASE", "MOVRA_NO_COLUMN_TILES",
                         "MOVRA_COLUMN_TILE_BY_DEST", "MOVRA_NO_HEIGHT_KEEP",
                         "MOVRA_NO_RESOLVE_BANDS"};
  // Each name's position gives its bit, so the list and DestinationSwitch have to change together.
  static_assert(kNoResolveBands == 1u << 4);
  return s.Bits();
}

// The steps build on each other. Placement comes first because it rules out columns and bands, the
// column offset is needed for the key, and the key for the height check. A band then replaces key
// and rows, and the image at the final key is looked up last.
DestinationDecision DecideDestination(const DestinationInputs& in,
                                      const DestinationImages& images) {
  DestinationDecision decision;
  ResolveDestination& d = decision.destination;
  const GuestRect& r = in.rect;
  const uint32_t pitch = DestPitch(in.destPitch);
  const uint32_t height = DestHeight(in.destPitch);
  const uint32_t d0 = in.destBase & kAddressMask;
  // Negative edges are clamped to 0 before the conversion, which would otherwise turn them into
  // huge offsets.
  const uint32_t top = static_cast<uint32_t>(std::max(r.top, 0));
  const uint32_t left = static_cast<uint32_t>(std::max(r.left, 0));
  // The image is at least 1280 wide unless the pitch is smaller: pitch 640 gives 640, and pitch
  // 2560 gives 1280 in a normal pass but 2560 in a pass that wide.
  const uint32_t widthLimit = std::min(std::max(in.bigPassWidth, 1280u), pitch);
  // Signed, because a last resolved frame of -1 marks an image that was never resolved.
  const int64_t frame = static_cast<int64_t>(in.frame);
  // Rows above the rectangle in the destination's tiled layout.
  const uint32_t rowOffset = top * pitch * in.tileBpp;

  // A placed copy keeps its own address as the key, with no rows or columns subtracted. It must
  // lie below the first row, fit the declared height and be narrower than the pitch.
  d.placed = (in.switches & kResolveImageBase) && r.top > 0 &&
             r.bottom <= static_cast<int32_t>(height) &&
             static_cast<int64_t>(r.right) - r.left < static_cast<int64_t>(pitch);

  const char* reason = NoColumnReason(in, d.placed);
  if (reason == nullptr) {
    d.column = true;
    d.columnOffset = ColumnOffset(left, pitch, in.tileBpp);
    d.columnLabel = "yes";
  } else {
    d.columnLabel = reason;
    // Without a usable window offset the column is inferred from the address. It is accepted only
    // if an image really exists at the computed base.
    if ((in.switches & kColumnTileByDest) && !(in.switches & kNoColumnTiles) && r.left > 0 &&
        left % 32 == 0 && left < pitch && !d.placed) {
      const uint32_t c = ColumnOffset(left, pitch, in.tileBpp);
      const uint32_t base = (d0 - rowOffset - c) & kAddressMask;
      DestinationImage image;
      // The image must have been resolved in this frame or the one before: frame 100 accepts 99
      // and 100. The separate test for -1 matters at frame 0, where -1 + 1 >= 0 would let a never
      // resolved image through.
      if (images.Find(base, image) && image.hasTexture && image.width == widthLimit &&
          image.bytesPerPixel == in.bpp && image.lastResolvedFrame != -1 &&
          image.lastResolvedFrame + 1 >= frame) {
        d.column = true;
        d.columnOffset = c;
        d.columnLabel = "yes (by dest)";
      }
    }
  }

  // Stepping back to the image's start gives the tiles of one image the same key. A copy to
  // 0A140000 with top 256, pitch 1280 and 4 bytes per pixel lies 256 * 1280 * 4 = 140000 hex bytes
  // in, so its key is 0A000000.
  d.key = d.placed ? d0 : (d0 - d.columnOffset - rowOffset) & kAddressMask;
  d.width = pitch == 0 ? 1 : widthLimit;
  // The declared height is counted from the copy's first row, so the rows above are added: top 256
  // and height 464 give 720. The limits keep the result between 1 and 2048.
  d.rows = std::min(std::max((d.placed ? 0u : top) + height, 1u), kMostRows);

  // Keeps a lower tile from growing an image that already holds it. With top 256 and a declared
  // height of 720 the sum is 976, but an existing 720-row image whose rows cover the rectangle's
  // bottom keeps its 720.
  if (!(in.switches & kNoHeightKeep) && r.top > 0) {
    DestinationImage image;
    if (images.Find(d.key, image) && image.hasTexture &&
        static_cast<int64_t>(image.rows) >= r.bottom)
      d.rows = std::min(d.rows, image.rows);
  }

  // Only a copy starting at row 0 can be a band, since its address alone then says which row of
  // another image it begins at. A pitch of 0 would make rowBytes 0 and the modulo below invalid.
  if (!(in.switches & kNoResolveBands) && !d.placed && r.top == 0 && r.bottom > 0 && pitch != 0) {
    const uint32_t rowBase = (d0 - d.columnOffset) & kAddressMask;
    const uint64_t rowBytes = uint64_t{pitch} * in.bpp;
    const uint64_t serial = images.Serial();
    DestinationImage last, written;
    bool haveWritten = false;
    // Candidates must start below the copy, match its width and host format, and have been
    // resolved recently: frame 100 accepts images from frame 98 on.
    images.Walk([&](const DestinationImage& image) {
      if (!image.hasTexture || image.address >= rowBase || image.width != d.width ||
          image.format != in.hostFormat || image.lastResolvedFrame == -1 ||
          image.lastResolvedFrame + 2 < frame)
        return;
      const uint64_t distance = rowBase - image.address;
      // The copy must start on a whole row inside the image. With 5120 bytes per row, a distance
      // of 819200 is exactly row 160, while 819204 is rejected.
      if (distance % rowBytes != 0 || distance / rowBytes >= image.rows) return;
      ++decision.bandMatches;
      last = image;
      // Serial 0 is no copy at all: before the first copy no image was written last.
      if (serial != 0 && image.serial == serial) {
        written = image;
        haveWritten = true;
      }
    });
    const DestinationImage* chosen = nullptr;
    // A single match is taken as it is. Among several, only the image written by the most recent
    // copy wins; if that one is not a match, the copy stays an image of its own.
    if (decision.bandMatches == 1)
      chosen = &last;
    else if (decision.bandMatches > 1 && haveWritten)
      chosen = &written;
    if (chosen != nullptr) {
      decision.band = true;
      // Only key, rows and band row change, because the width was already required to match.
      d.key = chosen->address;
      d.rows = chosen->rows;
      d.bandRow = static_cast<uint32_t>((rowBase - chosen->address) / rowBytes);
    }
  }

  DestinationImage image;
  // Done after the band search so that it describes the final key. If nothing is found, the
  // defaults of no texture and frame -1 stay.
  if (images.Find(d.key, image)) {
    decision.keyImageExists = image.hasTexture;
    decision.keyImageLastResolvedFrame = image.lastResolvedFrame;
  }
  return decision;
}

std::vector<std::string> BandTraceLines(const DestinationInputs& in,
                                        const DestinationDecision& decision) {
  std::vector<std::string> lines;
  const uint32_t d0 = in.destBase & kAddressMask;
  if (decision.bandMatches > 1)
    lines.push_back(Format("resolve: %08X is a row of %u recent images: %s", d0,
                           decision.bandMatches,
                           decision.band ? "the band goes to the one resolved last"
                                         : "ambiguous, kept as an image of its own"));
  if (decision.band) {
    const ResolveDestination& d = decision.destination;
    // The second row number is exclusive. A band starts at row 0 of its rectangle, so the bottom
    // edge is also its row count.
    lines.push_back(Format("resolve: %08X is rows %u-%u of the %ux%u image at %08X", d0,
                           d.bandRow, d.bandRow + static_cast<uint32_t>(in.rect.bottom), d.width,
                           d.rows, d.key));
  }
  return lines;
}

std::string ColumnDecisionLine(const ResolveCall& call, const DestinationDecision& decision) {
  const ResolveDestination& d = decision.destination;
  const uint32_t d0 = call.destBase & kAddressMask;
  const GuestRect& r = call.rect;
  const GuestRect& s = call.passScissor;
  // The arguments must stay in the order and types of the format text; the floats and edges are
  // cast to match %g and %ld. The row base shown has only the column offset removed, so it can
  // differ from the key.
  return Format(
      "column: resolve to %08X control %08X rect %ld,%ld-%ld,%ld (raw %g,%g-%g,%g, tile "
      "%ld,%ld-%ld,%ld) window offset %d,%d (%08X) mode cntl %08X scissor %08X %08X surface %08X "
      "colour %08X pitch %u declared %u bpp %u: column %s, bytes %X, row base %08X -> image %08X "
      "%ux%u row %ld (frame %llu, image %s, last resolved frame %lld)",
      d0, call.copyControl, static_cast<long>(r.left), static_cast<long>(r.top),
      static_cast<long>(r.right), static_cast<long>(r.bottom), static_cast<double>(call.raw[0]),
      static_cast<double>(call.raw[1]), static_cast<double>(call.raw[2]),
      static_cast<double>(call.raw[3]), static_cast<long>(s.left), static_cast<long>(s.top),
      static_cast<long>(s.right), static_cast<long>(s.bottom), WindowOffsetX(call.windowOffset),
      WindowOffsetY(call.windowOffset), call.windowOffset, call.modeControl, call.scissorTl,
      call.scissorBr, call.surfaceInfo, call.colorInfo, DestPitch(call.destPitch),
      DestHeight(call.destPitch), call.bpp, d.columnLabel, d.columnOffset,
      (d0 - d.columnOffset) & kAddressMask, d.key, d.width, d.rows, static_cast<long>(d.bandRow),
      static_cast<unsigned long long>(call.frame), decision.keyImageExists ? "exists" : "new",
      static_cast<long long>(decision.keyImageLastResolvedFrame));
}

std::string OutsideTileLine(const ResolveCall& call) {
  const GuestRect& s = call.passScissor;
  // Prints the unclamped rectangle next to the tile, because the clamped one is empty and would
  // not show where the copy lay.
  return Format(
      "column: resolve to %08X control %08X dropped: rect %g,%g-%g,%g outside the tile "
      "%ld,%ld-%ld,%ld (window offset %08X scissor %08X %08X mode cntl %08X surface %08X)",
      call.destBase, call.copyControl, static_cast<double>(call.raw[0]),
      static_cast<double>(call.raw[1]), static_cast<double>(call.raw[2]),
      static_cast<double>(call.raw[3]), static_cast<long>(s.left), static_cast<long>(s.top),
      static_cast<long>(s.right), static_cast<long>(s.bottom), call.windowOffset,
      call.scissorTl, call.scissorBr, call.modeControl, call.surfaceInfo);
}

std::string BlitDroppedLine(const ResolveCall& call, const GuestRect& copyRect,
                            uint32_t usedDescriptors) {
  // Key and size come from call.destination, so the destination has to be decided before this line
  // is built.
  const ResolveDestination& d = call.destination;
  return Format("column: blit to %08X dropped: image rect %ld,%ld-%ld,%ld of %ux%u, descriptors "
                "%u of %u",
                d.key, static_cast<long>(copyRect.left), static_cast<long>(copyRect.top),
                static_cast<long>(copyRect.right), static_cast<long>(copyRect.bottom), d.width,
                d.rows, usedDescriptors, kSlotDescriptors);
}

bool ColumnTraceWanted(uint32_t surfaceInfo) {
  static Switch traceColumnTiles("MOVRA_TRACE_COLUMN_TILES");
  return traceColumnTiles.on && TraceColumnSurface(surfaceInfo) && ColumnTraceActive();
}

// Each call spends a count even if the caller then writes nothing, so callers test
// ColumnTraceWanted first.
bool TakeColumnDecisionLine() { return Counters().decisions.Take(ColumnTraceLineLimit()); }

void DecideResolveDestination(DrawContext& context, ResolveCall& call) {
  DestinationInputs in;
  in.rect = call.rect;
  in.destBase = call.destBase;
  in.destPitch = call.destPitch;
  in.bpp = call.bpp;
  in.tileBpp = call.tileBpp;
  in.hostFormat = call.hostFormat;
  in.windowX = WindowOffsetX(call.windowOffset);
  in.frame = call.frame;
  in.bigPassWidth = BigPassWidth(context);
  in.switches = DestinationSwitches();
  // The temporary reads the live map, which is why the caller must hold ResolvedImageLock. The
  // decision holds plain copies.
  const DestinationDecision decision = DecideDestination(in, MapImages{});
  call.destination = decision.destination;
  if (call.traced)
    for (const std::string& line : BandTraceLines(in, decision)) LogPrintf("%s", line.c_str());
  if (ColumnTraceWanted(call.surfaceInfo) && TakeColumnDecisionLine())
    LogPrintf("%s", ColumnDecisionLine(call, decision).c_str());
}

void TraceResolveOutsideTile(const ResolveCall& call) {
  if (ColumnTraceWanted(call.surfaceInfo) && Counters().dropped.Take(ColumnTraceLineLimit()))
    LogPrintf("%s", OutsideTileLine(call).c_str());
}

void TraceResolveBlitDropped(const ResolveCall& call, const GuestRect& copyRect,
                             uint32_t usedDescriptors) {
  if (ColumnTraceWanted(call.surfaceInfo) && Counters().dropped.Take(ColumnTraceLineLimit()))
    LogPrintf("%s", BlitDroppedLine(call, copyRect, usedDescriptors).c_str());
}

}  // namespace quab2gpu
