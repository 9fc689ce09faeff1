#pragma once
// A PipeWire video source of our own, as a desktop's screen cast is: one solid picture in a given
// pixel format, sent 30 times a second, with the pointer attached as cursor metadata.
#include <array>
#include <cstdint>
#include <memory>

namespace pellumo::testing {

class PictureSource {
public:
    // `pixel`: the four bytes of one pixel in memory, in the format's own order. Connects to the
    // PipeWire of PIPEWIRE_RUNTIME_DIR.
    PictureSource(std::uint32_t spa_format, std::uint32_t width, std::uint32_t height,
                  std::array<std::uint8_t, 4> pixel);
    ~PictureSource();
    std::uint32_t node() const;  // for a consumer to connect to
    // Attached to every picture from now on: the pointer's point and its hotspot in the pointer's picture.
    void move_pointer(std::int32_t x, std::int32_t y, std::int32_t hotspot_x, std::int32_t hotspot_y);
    // Offers only this size from now on, as a desktop does when its monitor's mode changes.
    void resize(std::uint32_t width, std::uint32_t height);

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace pellumo::testing
