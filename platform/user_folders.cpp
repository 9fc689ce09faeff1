/*
 * Wraps GLib's lookups of the user's home and videos folders, and its conversion of a file name to
 * text that can be shown.
 */
#include "platform/user_folders.h"

#include <glib.h>

namespace pellumo::platform {

std::optional<std::filesystem::path> videos_folder() {
    const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_VIDEOS);
    // An unset or empty desktop entry falls through to the default under the home folder.
    if (dir && *dir) return std::filesystem::path(dir);
    // Where the desktop names none, the freedesktop default.
    if (auto home = home_folder()) return *home / "Videos";
    return std::nullopt;
}

std::optional<std::filesystem::path> home_folder() {
    const char* dir = g_get_home_dir();
    if (!dir || !*dir) return std::nullopt;
    return std::filesystem::path(dir);
}

std::string display_name(const std::filesystem::path& name) {
    gchar* text = g_filename_display_name(name.c_str());
    std::string out = text ? text : "";
    // g_free accepts null, so this runs in every case.
    g_free(text);
    return out;
}

}  // namespace pellumo::platform
