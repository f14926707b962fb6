// Writes the main job's stand-in game folder: "default.xex" (a placeholder) and
// "data/shaders.big", a BIG4 archive whose ".fxo" entries hold compiled shader containers, one
// entry stored raw and one RefPack-compressed, beside an entry that is no shader file; with a
// MOVIE, also "Movies/tq001_002_003.wmv", the opening movie the boot picture and music take.
//   movra-write-game-folder DIR [MOVIE]
// The programs are the vertex shader of streams\shaders.stream and four pixel shaders that
// export constant 0 as the colour under different write masks (0xF is the stream's own), so the
// harvest finds 5 programs, 4 of them pixel shaders for the precompile.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "support/formats_samples.h"

namespace {

using namespace movratest::formats;

std::vector<uint32_t> PixelShader(uint32_t mask) {
  return movratest::ucode::ToGuestOrder(
      {0x00001001, 0x00002000, 0x00000000, 0x00008000 | mask << 16, 0x00000000, 0x02000000});
}

std::vector<uint32_t> VertexShader() {
  return movratest::ucode::ToGuestOrder({0x00012001, 0x00002000, 0x00000000, 0x00001000, 0x00390688,
                              0x00000004, 0x000F803E, 0x00000000, 0xC2010100});
}

bool Write(const std::filesystem::path& path, const Bytes& bytes) {
  std::error_code ignored;
  std::filesystem::create_directories(path.parent_path(), ignored);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: movra-write-game-folder DIR [MOVIE]\n");
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  Bytes raw(16, 0);  // an effect file's own header before its containers
  Append(raw, ShaderContainer(VertexShader(), {.type = 1}));
  Append(raw, ShaderContainer(PixelShader(0xF), {.type = 0, .dataPad = 8}));
  Append(raw, ShaderContainer(PixelShader(0x7)));
  Bytes packed(12, 0);
  Append(packed, ShaderContainer(PixelShader(0xB)));
  Append(packed, ShaderContainer(PixelShader(0xD)));
  Append(packed, ShaderContainer(PixelShader(0x7)));  // again: taken once
  const Bytes archive = BigArchive({{"shaders/solid.fxo", raw},
                                    {"readme.txt", {'h', 'i'}},
                                    {"shaders/PACKED.FXO", RefPackLiterals(packed)}});
  const bool written = Write(folder / "default.xex", {'X', 'E', 'X', '2'}) &&
                       Write(folder / "data" / "shaders.big", archive);
  if (!written) {
    std::fprintf(stderr, "movra-write-game-folder: cannot write %s\n", argv[1]);
    return 1;
  }
  if (argc == 3) {
    std::error_code error;
    std::filesystem::create_directories(folder / "Movies", error);
    // A copy left by an earlier run is removed first: this toolchain's copy_file refuses to
    // replace an existing file.
    const std::filesystem::path movie = folder / "Movies" / "tq001_002_003.wmv";
    std::filesystem::remove(movie, error);
    std::filesystem::copy_file(argv[2], movie, error);
    if (error) {
      std::fprintf(stderr, "movra-write-game-folder: cannot copy the movie %s\n", argv[2]);
      return 1;
    }
  }
  return 0;
}
