#pragma once
// The take library: one folder holding every recording, a take being a folder with a
// "screen.mov" in it, named after the local time its recording started. Nothing is kept in
// memory: every list is read afresh from the disk.
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "core/project.h"
#include "core/take.h"

namespace pellumo {

struct Take {
    std::optional<Project> project;  // its "project.json", absent when missing or unreadable
    std::filesystem::path path;      // the take folder
    std::string name;                // the folder's own name as text
    std::uint64_t size = 0;          // bytes of "screen.mov"; 0 when unreadable
    bool operator==(const Take&) const = default;
};

// "PELLUMO_LIBRARY" as it stands, else "Pellumo" in the user's Videos folder (the desktop's, else
// ~/Videos). Not created here: the first take creates it.
std::filesystem::path library_folder();

// Creates the folder of a new take, named by the local time ("%Y-%m-%d %H.%M.%S"). A second take
// in the same second gets " (2)" after the name, and so on: an earlier take is never reused.
Result<std::filesystem::path> new_take_folder();

// The takes of the library, newest first (names compared as bytes, descending): the folders holding a
// "screen.mov" that is not empty. A take whose recorder was killed is recovered on the way (its project
// made from the recording itself), and the temporary files that killed exports of the takes left beside
// them are removed.
std::vector<Take> list_takes();

// The take's project, as opening it needs it: "project.json", or, for a take whose recorder was
// killed, the project recovered from the recording.
Result<Project> load_take_project(const std::filesystem::path& folder);
// The take as the editor and the track read it: its project as load_take_project gives it, laid out for the
// recording turned upright by its display matrix (as the preview plays it and the export decodes it), and its
// pointer log.
Result<TakeContent> open_take(const std::filesystem::path& folder);

// A take recorded before its recording's fragments began at key frames shows grey pictures after a seek
// until its recording is written anew, once. Asking is cheap (only the file's headers are read); the
// mend takes a while for a long take, and leaves the recording as it was when it fails.
bool recording_needs_mending(const std::filesystem::path& take);
Result<void> mend_recording(const std::filesystem::path& take);

// Moves a take of the library to the Trash, from where the user can restore it: the whole folder, or, for a take
// that is a symbolic link to a folder elsewhere, the link alone. Anything but an entry of the library is refused.
Result<void> move_to_trash(const std::filesystem::path& take);
// Where a take that is a symbolic link leads; none for a folder of the library's own.
std::optional<std::filesystem::path> linked_take_target(const std::filesystem::path& take);

// Opens the file manager with the file selected, or its folder when there is no file manager to ask; returns at
// once and reports nothing. The sidebar's "Folder" link and the export's "Show in Folder" both use it.
void show_in_folder(const std::filesystem::path& file);

// Where an export of the take goes: beside the take folder, named after it with the format's extension ("mp4",
// "webm", "gif").
std::filesystem::path exported_video_path(const std::filesystem::path& take, std::string_view extension = "mp4");

}  // namespace pellumo
