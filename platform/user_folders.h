#pragma once
// The user's own folders as the desktop names them, and file names as text.
#include <filesystem>
#include <optional>
#include <string>

namespace pellumo::platform {

// The user's folder for videos: the one the desktop names (XDG_VIDEOS_DIR in user-dirs.dirs), else
// the freedesktop default ~/Videos; nothing when there is no home folder either.
std::optional<std::filesystem::path> videos_folder();
// The user's home folder, when it can be found.
std::optional<std::filesystem::path> home_folder();
// A file name as UTF-8 text to show, with bytes that are not valid text replaced.
std::string display_name(const std::filesystem::path& name);

}  // namespace pellumo::platform
