#pragma once

#include <filesystem>

namespace tovel::userdirectories {

// The user's base directories as the XDG base directory rules name them: the variable
// when it holds an absolute path, else the default under $HOME. storageUnavailable
// when neither gives an absolute path.

// $XDG_CONFIG_HOME, default ~/.config.
std::filesystem::path configHome();
// $XDG_DATA_HOME, default ~/.local/share.
std::filesystem::path dataHome();

}  // namespace tovel::userdirectories
