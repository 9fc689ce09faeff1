#pragma once
// The preview's track as the page holds it, kept here too, so that an edit sends the page only the frames it
// changed. The numbers cross as the bytes of the 32-bit floats the scene computed, so the page draws exactly the
// track the export draws, whatever the edits that led to it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/events.h"
#include "core/project.h"
#include "render/scene.h"

namespace pellumo {

class TrackFeed {
public:
    explicit TrackFeed(std::shared_ptr<const EventLog> log) : log_(std::move(log)) {}

    // The script that brings the page's track from the last project given to `project`: the whole track the
    // first time and when the frames all change (output size, padding, pointer size or smoothing, duration), only
    // the frames of the changed zooms otherwise. Nothing when the page already holds that track.
    std::optional<std::string> update(const Project& project);

    // The track the page holds after the last script; only after a first `update`.
    const Track& track() const { return track_; }

private:
    std::optional<std::string> send_whole(const Project& project);

    std::shared_ptr<const EventLog> log_;
    std::optional<Scene> scene_;  // the project last given, with its smoothed pointer path
    Track track_;
    std::string head_;            // the JSON of the track without its frames, as last sent
    std::uint64_t version_ = 0;
};

// Standard base64 with padding.
std::string base64(std::string_view bytes);
void append_base64(std::string& out, std::string_view bytes);

}  // namespace pellumo
