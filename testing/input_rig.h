#pragma once
// Input devices for a recorder that a test starts: a folder that stands for /dev/input, with
// stand-in mice and keyboards whose buttons the test holds down, and real device nodes where the
// kernel's own permissions and errors are wanted. The stand-ins are answered by
// pellumo_evdev_shim, loaded into the recorder only (see testing/evdev_shim.c).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/rigs.h"

namespace pellumo::testing {

inline constexpr int kButtonLeft = 0x110, kButtonRight = 0x111, kButtonMiddle = 0x112;  // BTN_LEFT...
inline constexpr int kKeyA = 30, kKeyS = 31, kKeyD = 32;

// One answer the recorder got from a stand-in device.
struct InputAnswer {
    std::int64_t at = 0;  // nanoseconds on the monotonic clock (std::chrono::steady_clock)
    std::string what;     // "has", "held" or "read"
    std::string device;   // "event0"
    std::vector<int> codes;
};

class InputDevices {
public:
    InputDevices();
    const std::filesystem::path& folder() const { return folder_; }
    // A stand-in device with these key codes: a mouse has kButtonLeft.
    void add(const std::string& name, const std::vector<int>& codes);
    // A character device node of the kernel's input devices (major 13) that no device answers;
    // false when this user may not make one (only root may).
    bool add_node(const std::string& name);
    // This user may not open the device, as /dev/input is for most users: owned by another user
    // (root) or, where that can't be done, with no permissions at all. See run_without_override().
    void forbid(const std::string& name);
    // The key codes held down from now on (replaced whole).
    void hold(const std::string& name, const std::vector<int>& codes);

    // The environment a recorder needs to see these devices as /dev/input.
    std::vector<std::pair<std::string, std::string>> environment() const;
    // What the recorder asked so far.
    std::vector<InputAnswer> answers() const;
    // Waits until the recorder, after the first `after` answers, asked the device what it holds
    // and heard `codes`; that answer. Gives up after a long while.
    std::optional<InputAnswer> wait_held(const std::string& name, const std::vector<int>& codes,
                                         std::size_t after) const;

    // The command line that runs `argv` so that forbidden devices stay forbidden: for root, without
    // the power to override file permissions; for anyone else, as it is.
    static std::vector<std::string> run_without_override(std::vector<std::string> argv);

private:
    TempDir dir_;
    std::filesystem::path folder_, log_;
};

}  // namespace pellumo::testing
