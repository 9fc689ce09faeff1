#pragma once
// The desktop's clipboard, holding a file as file managers and chats take it.
#include <filesystem>

namespace pellumo {

// Puts `file` on the clipboard as a file: "text/uri-list", "x-special/gnome-copied-files" (a copy, not a cut), and
// its path as text. The clipboard serves it while the program runs; GTK must be running.
void copy_file_to_clipboard(const std::filesystem::path& file);

}  // namespace pellumo
