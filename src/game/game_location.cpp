/*
 * Turns a path setting into the game's folder or disc image and finds the executable's own folder.
 * The functions that take the setting decide from their arguments alone, while the two without
 * arguments hand them the current console variable and, for the folder, the executable's location.
 * An empty path means that nothing fitted.
 */
#include "game/game_location.h"

#include <windows.h>

#include <string>
#include <system_error>

#include "formats/game_setting.h"
#include "jov/jovruntime.h"
#include "platform/text.h"

namespace quab2gpu {
namespace {

std::filesystem::path SettingPath(std::string_view setting) {
  return std::filesystem::path(Utf8ToWide(GameLocationText(setting)));
}

// is_directory and is_regular_file follow links; a broken link or an unreadable path counts as
// missing.
bool IsFolder(const std::filesystem::path& path) {
  // The error_code overload reports a failed lookup as false instead of throwing.
  std::error_code error;
  return !path.empty() && std::filesystem::is_directory(path, error);
}

bool IsFile(const std::filesystem::path& path) {
  std::error_code error;
  return !path.empty() && std::filesystem::is_regular_file(path, error);
}

std::string Setting() { return jov::cvar::GetFlagByName("vendra_game_path"); }

}  // namespace

std::filesystem::path GameDirectoryFrom(std::string_view setting,
                                        const std::filesystem::path& executableFolder) {
  std::filesystem::path named = SettingPath(setting);
  // A setting that names a disc image fails this folder test, so the search goes on to the "Game"
  // folder.
  if (IsFolder(named)) return named;
  if (executableFolder.empty()) return {};
  std::filesystem::path beside = executableFolder / L"Game";
  if (IsFolder(beside)) return beside;
  return {};
}

std::filesystem::path GameImagePathFrom(std::string_view setting) {
  std::filesystem::path named = SettingPath(setting);
  if (IsFile(named)) return named;
  return {};
}

std::filesystem::path ExecutableFolder() {
  wchar_t buffer[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
  // A cut path (the buffer filled) names no file.
  if (length == 0 || length >= MAX_PATH) return {};
  return std::filesystem::path(std::wstring(buffer, length)).parent_path();
}

std::filesystem::path GameDirectory() { return GameDirectoryFrom(Setting(), ExecutableFolder()); }

std::filesystem::path GameImagePath() { return GameImagePathFrom(Setting()); }

}  // namespace quab2gpu
