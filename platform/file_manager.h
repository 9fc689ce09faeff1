#pragma once
// Shows a file to the user in the desktop's file manager.
#include <filesystem>

namespace pellumo::platform {

// Opens a file manager window with the file selected (FileManager1 over the session bus), or,
// when no file manager answers there, opens the file's folder. Returns at once: the bus is
// reached and answered on the calling thread's GLib main context, which must be running (the
// GTK main loop). Failures are not reported, since there is nothing the user could do about them.
void show_in_file_manager(const std::filesystem::path& file);

}  // namespace pellumo::platform
