#pragma once
// What the demo starts when the machine lacks it: an X server of its own and a sound server whose
// microphone hears a generated voice. Each is a child process known by its id, asked to end when
// dropped, and leaves no files behind.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "platform/process.h"

namespace pellumo::demo {

// A program found on PATH; nothing when there is none.
std::optional<std::filesystem::path> find_program(const std::string& name);

// True when an X display answers at DISPLAY.
bool display_reachable();
// True when a sound server answers where PulseAudio clients look for one.
bool sound_server_answers();

// A child that is asked to end (SIGTERM) and waited for when dropped; killed if it lingers.
class OwnedProcess {
public:
    explicit OwnedProcess(platform::Process p) : process_(std::move(p)) {}
    OwnedProcess(OwnedProcess&& other) noexcept : process_(std::exchange(other.process_, std::nullopt)) {}
    OwnedProcess& operator=(OwnedProcess&&) = delete;
    ~OwnedProcess();
    platform::Process& get() { return *process_; }

private:
    std::optional<platform::Process> process_;
};

// A virtual X display (Xvfb) on a number it picks itself; DISPLAY names it for this process.
struct OwnDisplay {
    OwnedProcess server;
    std::string name;  // ":N"
};
Result<OwnDisplay> start_display(int width, int height);

// A PulseAudio of our own in a private folder, whose default source is the monitor of a null sink;
// PULSE_SERVER points this process at it.
class OwnSoundServer {
public:
    static Result<OwnSoundServer> start();
    OwnSoundServer(OwnSoundServer&& other) noexcept
        : folder_(std::move(other.folder_)),
          server_(std::exchange(other.server_, std::nullopt)),
          player_(std::exchange(other.player_, std::nullopt)) {}
    OwnSoundServer& operator=(OwnSoundServer&&) = delete;
    ~OwnSoundServer();
    // Plays a WAV file into the null sink, so the microphone hears it.
    Result<void> play(const std::filesystem::path& wav);
    const std::filesystem::path& folder() const { return folder_; }

private:
    OwnSoundServer(std::filesystem::path folder, OwnedProcess server)
        : folder_(std::move(folder)), server_(std::move(server)) {}
    std::filesystem::path folder_;  // removed when dropped
    std::optional<OwnedProcess> server_;
    std::optional<OwnedProcess> player_;
};

}  // namespace pellumo::demo
