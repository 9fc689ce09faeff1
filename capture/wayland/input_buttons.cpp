/*
 * Finds the mice among a folder's kernel event devices and reports which of the left and right
 * buttons is held right now. open() walks the folder once and keeps each device that reports a
 * left button. read() then asks only those kept descriptors for their current key state, so a
 * mouse plugged in later is not seen.
 */
#include "capture/wayland/input_buttons.h"

#include <fcntl.h>
#include <linux/input.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <filesystem>

namespace pellumo {
namespace {

constexpr std::size_t kLongBits = sizeof(unsigned long) * 8;

// Reads bit n of a kernel bit array packed into unsigned longs; with 64-bit longs, n = 70 is bit 6
// of word 1.
bool bit(const unsigned long* bits, unsigned n) { return (bits[n / kLongBits] >> (n % kLongBits)) & 1; }

}  // namespace

std::pair<std::unique_ptr<InputButtons>, std::string> InputButtons::open(const std::string& folder) {
    auto buttons = std::unique_ptr<InputButtons>(new InputButtons());
    bool refused = false;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        if (!entry.path().filename().string().starts_with("event")) continue;
        platform::Fd fd(::open(entry.path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        if (!fd.is_open()) {
            // A refused open is remembered so the message can point at permissions; any other
            // failure just skips that device.
            refused = refused || errno == EACCES || errno == EPERM;
            continue;
        }
        unsigned long keys[KEY_MAX / kLongBits + 1] = {};
        // A device whose key bits can't be read, or that has no left button, is closed again by
        // its Fd here.
        if (::ioctl(fd.get(), EVIOCGBIT(EV_KEY, sizeof keys), keys) < 0 || !bit(keys, BTN_LEFT)) continue;
        buttons->mice_.push_back(std::move(fd));
    }
    // Any mouse found is enough, even when other devices were refused.
    if (!buttons->mice_.empty()) return {std::move(buttons), ""};
    if (refused)
        return {nullptr,
                "Clicks are not recorded: this user may not read the mouse. To record them, join the \"input\" "
                "group (sudo usermod -aG input $USER) and log in again."};
    return {nullptr, "Clicks are not recorded: no mouse was found."};
}

std::pair<bool, bool> InputButtons::read() const {
    bool left = false, right = false;
    for (const auto& fd : mice_) {
        unsigned long state[KEY_MAX / kLongBits + 1] = {};
        if (::ioctl(fd.get(), EVIOCGKEY(sizeof state), state) < 0) continue;
        left = left || bit(state, BTN_LEFT);
        right = right || bit(state, BTN_RIGHT);
    }
    return {left, right};
}

}  // namespace pellumo
