/*
 * Asks GLib for the user's data and settings folders, turning a null or empty answer into nothing
 * rather than an empty path.
 */
#include "platform/folders.h"

#include <glib.h>

namespace pellumo::platform {

std::optional<std::filesystem::path> user_data_folder() {
    const char* dir = g_get_user_data_dir();
    if (!dir || !*dir) return std::nullopt;
    return std::filesystem::path(dir);
}

std::optional<std::filesystem::path> user_config_folder() {
    const char* dir = g_get_user_config_dir();
    if (!dir || !*dir) return std::nullopt;
    return std::filesystem::path(dir);
}

}  // namespace pellumo::platform
