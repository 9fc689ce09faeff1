#pragma once
// The two main mouse buttons read straight from the kernel's input devices, for desktops (Wayland)
// that tell no program about input meant for another. Only devices with a left button are opened,
// and only their button state is asked for: never the events, so keys typed are never seen.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.h"

namespace pellumo {

class InputButtons {
public:
    // The mice under `folder`; otherwise the reason clicks can't be read, for the user.
    static std::pair<std::unique_ptr<InputButtons>, std::string> open(const std::string& folder = "/dev/input");
    // Left and right held down on any of the mice.
    std::pair<bool, bool> read() const;

private:
    std::vector<platform::Fd> mice_;
};

}  // namespace pellumo
