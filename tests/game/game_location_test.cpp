// The game folder and disc image named by "vendra_game_path": the quote pair dropped, existing
// folders and files only, and the "Game" folder beside the executable as the folder's fallback.
#include "game/game_location.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "jovruntime/standin.h"
#include "platform/text.h"
#include "support/temp_files.h"

namespace {

using namespace quab2gpu;
namespace fs = std::filesystem;

struct Tree {
  fs::path root = movratest::TempFolder("game_location");
  fs::path folder = root / L"Jeu \u00e9";  // UTF-8 in the setting
  fs::path image = root / "game.iso";
  fs::path exe = root / "exe";
  fs::path exeGame = root / "exe" / "Game";
  Tree() {
    fs::create_directories(folder);
    fs::create_directories(exeGame);
    std::ofstream(image, std::ios::binary) << "image";
  }
  ~Tree() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  std::string Text(const fs::path& p) const { return WideToUtf8(p.wstring()); }
};

TEST(GameLocation, FolderFromTheSettingElseTheGameFolderBesideTheExecutable) {
  Tree t;
  struct Case {
    std::string setting;
    fs::path expected;
  };
  const std::vector<Case> cases = {
      {t.Text(t.folder), t.folder},
      {"\"" + t.Text(t.folder) + "\"", t.folder},
      {"'" + t.Text(t.folder) + "'", t.folder},
      {"\"" + t.Text(t.folder) + "'", t.exeGame},  // quotes that differ stay: no such folder
      {"\"", t.exeGame},                            // one quote alone is kept as it is
      {t.Text(t.image), t.exeGame},                 // a file is no game folder
      {t.Text(t.root / "missing"), t.exeGame},
      {"", t.exeGame},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    EXPECT_EQ(GameDirectoryFrom(c.setting, t.exe), c.expected);
  }
  // Without a Game folder beside the executable, nothing.
  EXPECT_EQ(GameDirectoryFrom("", t.root), fs::path());
  EXPECT_EQ(GameDirectoryFrom("", fs::path()), fs::path());
}

TEST(GameLocation, ImageOnlyWhenTheSettingNamesAFile) {
  Tree t;
  struct Case {
    std::string setting;
    fs::path expected;
  };
  const std::vector<Case> cases = {
      {t.Text(t.image), t.image},
      {"\"" + t.Text(t.image) + "\"", t.image},
      {"'" + t.Text(t.image) + "'", t.image},
      {t.Text(t.folder), fs::path()},
      {t.Text(t.root / "missing.iso"), fs::path()},
      {"", fs::path()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    EXPECT_EQ(GameImagePathFrom(c.setting), c.expected);
  }
}

TEST(GameLocation, ReadsTheHostVariable) {
  Tree t;
  jovstandin::SetHostVariable("vendra_game_path", "\"" + t.Text(t.image) + "\"");
  EXPECT_EQ(GameImagePath(), t.image);
  // A file as the folder setting: the fallback beside the test program, which has no Game folder.
  EXPECT_EQ(GameDirectory(), fs::path());
  jovstandin::SetHostVariable("vendra_game_path", t.Text(t.folder));
  EXPECT_EQ(GameDirectory(), t.folder);
  EXPECT_EQ(GameImagePath(), fs::path());
  jovstandin::SetHostVariable("vendra_game_path", "");
  EXPECT_FALSE(ExecutableFolder().empty());
}

}  // namespace
