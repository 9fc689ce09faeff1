#pragma once
// The places a player can enter a recording at. "screen.mov" is a fragmented MPEG-4 file: players
// seek through the index at its end (or, without one, to the start of a fragment) and decode from
// there, so each of those places must hold a key frame, or the picture after a seek is grey.
// Recordings made before fragments began at key frames named other pictures too; they are written
// anew once, the first time they are opened.
#include <filesystem>
#include <vector>

#include "base/error.h"

namespace pellumo {

struct SeekPoint {
    double seconds = 0;      // on the video's own timeline
    bool key_frame = false;  // decoding can start here
    bool operator==(const SeekPoint&) const = default;
};

struct SeekPoints {
    std::vector<SeekPoint> index;      // the entries of the index at the end of the file, for the video
    std::vector<SeekPoint> fragments;  // the first picture of each fragment
    bool operator==(const SeekPoints&) const = default;
};

// Reads the boxes of a fragmented recording without decoding anything. A file cut short counts up
// to its last whole fragment; a file that is not fragmented has no seek points of this kind.
Result<SeekPoints> read_seek_points(const std::filesystem::path& file);

// True when a seek point of the recording is not a key frame.
bool needs_mending(const SeekPoints& points);

// The hidden file a mend writes before it takes the recording's place.
std::filesystem::path mending_file(const std::filesystem::path& file);

// Writes the recording anew when a seek point is not a key frame, each fragment starting at a key
// frame; true when it did. The new file replaces the old one in one step, so a mend that is
// interrupted leaves the recording as it was (and the next one starts again).
Result<bool> mend_seek_points(const std::filesystem::path& file);

}  // namespace pellumo
