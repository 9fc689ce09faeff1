/*
 * Moves a path to the Trash through GIO, turning any GError into the failure's text.
 */
#include "platform/trash.h"

#include <gio/gio.h>

namespace pellumo::platform {

Result<void> move_to_trash(const std::filesystem::path& path) {
    GFile* file = g_file_new_for_path(path.c_str());
    GError* error = nullptr;
    const bool moved = g_file_trash(file, nullptr, &error);
    g_object_unref(file);
    if (moved) return {};
    // Without an error from GIO, a fixed message is used.
    std::string text = error ? error->message : "The file could not be moved to the Trash";
    if (error) g_error_free(error);
    return fail(std::move(text));
}

}  // namespace pellumo::platform
