#pragma once
// The pictures of one PipeWire video node, read from shared memory: the latest is kept as BGRA,
// and the pointer comes from the stream's cursor metadata when the source attaches it. PipeWire
// calls us on its own thread ("pellumo-pipewire"); a picture arrives when it changes, not on a
// clock, so whoever records takes the latest one at its own frame rate.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "capture/screen.h"
#include "capture/wayland/input_buttons.h"
#include "base/error.h"
#include "platform/process.h"

namespace pellumo {

// Where the source says the pointer is, in the picture's pixels.
struct StreamPointer {
    double x = 0, y = 0;                        // the pointer's point
    std::int32_t hotspot_x = 0, hotspot_y = 0;  // that point inside the pointer's picture
    bool operator==(const StreamPointer&) const = default;
};

class PipeWireStream {
public:
    // Connects through `remote` (the portal's connection; without one, the user's own PipeWire)
    // to `node`, and waits up to `limit` until the picture's size and format are agreed.
    static Result<std::unique_ptr<PipeWireStream>> open(platform::Fd remote, std::uint32_t node, std::uint32_t fps,
                                                        std::chrono::milliseconds limit);
    ~PipeWireStream();
    PipeWireStream(const PipeWireStream&) = delete;
    PipeWireStream& operator=(const PipeWireStream&) = delete;

    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }

    // Hands the latest picture to `use` (its timestamp left 0), and says whether there was one.
    bool with_latest(const std::function<void(const Frame&)>& use);
    // The number of pictures that arrived so far.
    std::uint64_t pictures() const;
    // The last pointer position the cursor metadata gave; nothing before the first.
    std::optional<StreamPointer> pointer() const;
    // Why the stream ended by itself (its size changed, the desktop stopped sharing), once it has.
    std::optional<Error> ended() const;

    struct State;

private:
    PipeWireStream() = default;
    std::unique_ptr<State> state_;
    std::uint32_t width_ = 0, height_ = 0;
};

// Whether the user's PipeWire answers within `limit`. The desktop shares screens through it, and a
// desktop's portal whose PipeWire has stopped waits for it without end.
Result<void> reach_pipewire(std::chrono::milliseconds limit);

// The pointer sampler's reader of a stream: the pointer where its cursor metadata last put it, with
// the buttons of the input devices when they can be read. Reads nothing before the first metadata.
std::unique_ptr<PointerReader> stream_pointer_reader(std::shared_ptr<const PipeWireStream> stream,
                                                     std::shared_ptr<const InputButtons> buttons);

}  // namespace pellumo
