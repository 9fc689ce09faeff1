#pragma once
// The preview's track as the page holds it, kept here too, so that an edit sends the page only the frames it
// changed. The numbers cross as the bytes of the 32-bit floats the scene computed, so the page draws exactly the
// track the export draws, whatever the edits that led to it.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/events.h"
#include "core/project.h"
#include "render/scene.h"

namespace pellumo {

class TrackFeed {
public:
    explicit TrackFeed(std::shared_ptr<const EventLog> log) : log_(std::move(log)) {}

    // The script that brings the page's track from the last project given to `project`: the whole track the
    // first time and when the output size, the duration or the smoothing change; only the frames of the changed
    // zooms when only zooms change; the head alone for the rest of the style, padding and pointer size included,
    // which the frames do not hold. Nothing when the page already holds that track.
    std::optional<std::string> update(const Project& project);

    // The track the page holds after the last script; only after a first `update`.
    const Track& track() const { return track_; }

private:
    std::optional<std::string> send_whole(const Project& project);

    std::shared_ptr<const EventLog> log_;
    std::optional<Scene> scene_;  // the project last given, with its smoothed pointer path
    Track track_;
    std::string head_;  // the JSON of the track without its frames, as last sent
    std::uint64_t version_ = 0;
};

// Frames (kFrameStride numbers each) as the page takes them: the 32-bit floats' bits, little-endian, packed column by column
// (each of the numbers of every frame in turn), where a stretch of frames that repeat a number's bits exactly
// is written once with its length. The camera holds still between zooms and the pointer is mostly shown, so an hour's
// track shrinks to about a third; every number still crosses as the bits the scene computed.
//   words (32-bit): the frame count, then for each column, until it has a number for every frame, either
//   `n` (below 2^31) followed by n numbers, or `2^31 + n` followed by one number that repeats n times.
std::vector<std::uint32_t> pack_frames(std::span<const float> frames);

// Standard base64 with padding.
std::string base64(std::string_view bytes);
void append_base64(std::string& out, std::string_view bytes);

}  // namespace pellumo
