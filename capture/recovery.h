#pragma once
// A take whose recorder was killed (or lost its power) keeps its picture and sound up to the
// last fragment written, and its pointer up to the last half second in the pointer journal, but
// has no pointer log and no project: they are made here from what the take folder holds.
#include <filesystem>
#include <optional>

#include "base/error.h"
#include "core/project.h"

namespace pellumo {

// Recovers the take in the folder when it needs it: "screen.mov" is there, no running recording
// holds the folder, and "project.json" is missing (made from the recording itself) or the
// pointer log is (made from the journal). The project when one was made.
Result<std::optional<Project>> recover_take(const std::filesystem::path& folder);

struct RecordedVideo {
    std::uint32_t width = 0, height = 0;
    double duration = 0;  // seconds to the end of the last whole picture
};
// What the file's own packets say, without decoding a picture.
Result<RecordedVideo> read_recorded_video(const std::filesystem::path& file);
// Whether the file holds at least one picture a player can read; reads no further than the first.
bool holds_a_picture(const std::filesystem::path& file);

}  // namespace pellumo
