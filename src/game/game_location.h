// Where the game's own files lie: the folder or Xbox disc image that the host's console variable
// "vendra_game_path" names (one pair of ' or " around it dropped), with the "Game" folder beside
// the executable as the folder's fallback.
#pragma once

#include <filesystem>
#include <string_view>

namespace quab2gpu {

// Any thread; reads the setting and the file system at every call (nothing is cached). The game
// folder: the setting when it names an existing folder, else `executableFolder`/"Game" when that
// is one, else empty. Links are followed.
std::filesystem::path GameDirectory();
std::filesystem::path GameDirectoryFrom(std::string_view setting,
                                        const std::filesystem::path& executableFolder);

// Any thread. The disc image: the setting when it names an existing regular file (links
// followed), else empty. No fallback.
std::filesystem::path GameImagePath();
std::filesystem::path GameImagePathFrom(std::string_view setting);

// Any thread. The folder of the running executable; empty when it cannot be read.
std::filesystem::path ExecutableFolder();

}  // namespace quab2gpu
