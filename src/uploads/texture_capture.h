// The texture capture of a traced frame: an index of every distinct texture the frame's draws
// sample ("textures.txt"), a PNG of each decodable 2D texture ("tex/") and the guest bytes of
// each texture ("mem/"), all inside one output folder ("out/capture" for CaptureTextures).
//
// Folders are made and emptied with the error-code forms of the file system calls: a folder
// that cannot be made or emptied costs one "capture:" line and the frame is not captured; no
// call here throws. File names are made only of the characters CaptureFileName keeps, so no
// text that comes from the guest leaves the output folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "xenos/texture_fetch.h"

namespace quab2gpu {

// One texture slot of one draw, as the draw path saw it.
struct TextureCaptureSlot {
  uint64_t frame = 0;        // the trace frame the capture belongs to
  uint32_t drawNumber = 0;   // the renderer's draw counter at the draw
  TextureFetch fetch{};
  uint32_t slot = 0;
  bool cube = false;         // the fetch is a cube map
  bool bound = false;        // the upload gave a texture
  uint32_t descriptor = 0;   // the descriptor index the draw was given
  bool native = false;       // the texture holds the guest's blocks in a GPU-native format
  const char* reason = "";   // why no texture could be made; empty (or null) when none
  bool resolvedImage = false;  // FetchResolvedImage found an image at the fetch's address
};

// The capture's state: the frame it belongs to, the keys written for it and the open index.
// One thread at a time (the traced frame's drawing thread); CaptureTextures serialises its
// process-wide instance itself.
class TextureCapture {
 public:
  explicit TextureCapture(std::filesystem::path folder);

  // Adds the slot to the capture of its frame, starting that capture first when the frame
  // differs from the last one seen. Logs the white-fallback line for every unbound slot that
  // is no cube, also when the capture could not start.
  void Capture(const TextureCaptureSlot& slot);

  // The frame of the current capture, and whether its folders and index could be made.
  uint64_t frame() const { return frame_; }
  bool active() const { return active_; }

 private:
  bool Start(uint64_t frame);
  std::string WriteImage(const TextureFetch& fetch, const std::string& name);
  void WriteMemory(const TextureFetch& fetch, const std::string& name);

  std::filesystem::path folder_;
  uint64_t frame_ = 0;
  bool started_ = false;  // frame_ holds a frame
  bool active_ = false;   // that frame's capture runs
  std::set<uint64_t> seen_;
  std::ofstream index_;
};

// Any thread. The key of a texture in the capture's seen set: the cube flag, the base page,
// the folded format and the size.
uint64_t TextureCaptureKey(const TextureFetch& fetch, bool cube);

// Any thread. `text` as a name for one file inside the capture folder: every character but
// letters, digits, '_', '-' and '.' becomes '_' (so no separator, drive colon or wildcard is
// left); empty (rejected) for an empty text, for one that still holds ".." or is ".", so that no
// name can step out of the folder, and for a Windows device name (CON, NUL, COM1, ...).
std::string CaptureFileName(std::string_view text);

// Any thread. folder / CaptureFileName(text), a file directly inside `folder`, or none when the
// name is rejected.
std::optional<std::filesystem::path> CaptureFilePath(const std::filesystem::path& folder,
                                                     std::string_view text);

// Any thread. "%08X_%s_%ux%u" of the fetch: base address, folded format name, width, height.
std::string CaptureStem(const TextureFetch& fetch);

}  // namespace quab2gpu
