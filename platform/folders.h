#pragma once
// Where the program keeps its own files on this machine.
#include <filesystem>
#include <optional>

namespace pellumo::platform {

// The user's folder for application data (XDG_DATA_HOME, else ~/.local/share), or nothing when
// the system cannot name one. The value is fixed for the life of the process.
std::optional<std::filesystem::path> user_data_folder();
// The user's folder for settings (XDG_CONFIG_HOME, else ~/.config), or nothing when the system cannot name one.
std::optional<std::filesystem::path> user_config_folder();

}  // namespace pellumo::platform
