#pragma once
// Real parts for the recording tests: an X server and a sound server of their own, started by
// the test and ended by process id, and a way to run the command-line tools that check results.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "testing/scoped.h"

namespace pellumo::testing {

// A program found on PATH; an empty path when there is none.
std::filesystem::path find_program(const std::string& name);

struct Ran {
    int code = -1;
    std::string out, err;
};
// Runs a program (looked up on PATH) with its arguments to its end.
Ran run(const std::vector<std::string>& argv);

// Xvfb on a free display number (it picks the number itself), kept alive when its last client
// leaves; DISPLAY points at it while this lives.
class VirtualDisplay {
public:
    VirtualDisplay(std::uint32_t width, std::uint32_t height);
    const std::string& name() const { return name_; }  // ":N"

private:
    platform::Process server_;
    std::string name_;
    std::optional<ScopedEnv> display_;
    // The X tests record from this display even when they run inside a Wayland session.
    ScopedEnv backend_{"PELLUMO_CAPTURE", "x11"};
};

// A sound server with its own runtime folder whose default source is the monitor of a null
// sink, fed evenly by paplay with a sine tone. PULSE_SERVER points at it while this lives.
class VirtualMicrophone {
public:
    struct Options {
        std::uint32_t rate = 48000;
        int channels = 2;
        std::string format = "s16le";  // the source's sample format: s16le, float32le, s24le, ...
        double tone_hz = 440;
        bool play_tone = true;  // the tone into the microphone's sink from the start
        // A second null sink, "speakers", as the default output: its monitor is the computer's sound.
        bool speakers = false;
    };
    explicit VirtualMicrophone(const Options& options);
    VirtualMicrophone() : VirtualMicrophone(Options{}) {}
    ~VirtualMicrophone();

    // The source stops delivering while suspended, as an unplugged or idle device does.
    void suspend(bool suspended);
    // Ends the sound server at once, as a crash does.
    void kill_server();
    // Unloads the null sink of that name ("mic" or "speakers") with its monitor, as unplugging a device does.
    void unload_sink(const std::string& name);

private:
    TempDir dir_;
    std::optional<platform::Process> server_, player_;
    std::optional<ScopedEnv> env_;
};

// Plays into a sink of the test's sound server: silence, then from begin_tone() on a sine of `hz`.
class TonePlayer {
public:
    TonePlayer(const std::string& sink, double hz);
    ~TonePlayer();
    TonePlayer(const TonePlayer&) = delete;
    TonePlayer& operator=(const TonePlayer&) = delete;
    // Starts the tone; when its first sample is heard (played by the sink), as the server's latency tells.
    std::chrono::steady_clock::time_point begin_tone();

private:
    struct Player;
    std::unique_ptr<Player> p_;
};

// Sets the X screen's size through RandR while this lives: as a screen mode change does, the
// root window and its monitor become that size. The X server forgets the modes made here once
// this connection is gone, so it lives as long as they are needed.
class ScreenModes {
public:
    ScreenModes();
    ~ScreenModes();
    ScreenModes(const ScreenModes&) = delete;
    ScreenModes& operator=(const ScreenModes&) = delete;
    // Up to the size the X server started with.
    void set(std::uint32_t width, std::uint32_t height);

private:
    struct Connection;
    std::unique_ptr<Connection> c_;
};

// Paints the whole root window one colour.
void paint_screen(std::uint32_t rgb);

// Draws on the test display's root window and makes windows there, through a connection of the test's own. Each
// call returns once the X server has done it.
class Desk {
public:
    Desk();
    ~Desk();
    Desk(const Desk&) = delete;
    Desk& operator=(const Desk&) = delete;
    void fill(int x, int y, int w, int h, std::uint32_t rgb);
    // A shown top-level window of one colour, titled; its X id.
    std::uint32_t window(int x, int y, int w, int h, std::uint32_t rgb, const std::string& title);
    void move(std::uint32_t window, int x, int y);
    void close(std::uint32_t window);

private:
    struct Connection;
    std::unique_ptr<Connection> c_;
};

// Keeps the screen busy with changing coloured bands until dropped, so that every frame differs
// and the encoder writes a lot.
class BusyScreen {
public:
    BusyScreen();
    ~BusyScreen();

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// What ffprobe says about a media file.
struct MediaInfo {
    struct Stream {
        std::string codec_type, codec_name;
        int width = 0, height = 0;
        int sample_rate = 0, channels = 0;
        long bit_rate = 0;
        double duration = 0;
        std::string frame_rate;  // as the stream declares it: "60/1"
    };
    std::vector<Stream> streams;
    double duration = 0;  // of the container
    const Stream* find(const std::string& type) const;
};
std::optional<MediaInfo> probe(const std::filesystem::path& file);

// The length that GStreamer, the webview's media framework, reports for a file; -1 when none.
double player_duration(const std::filesystem::path& file);
// The file's decoded pictures: count, and their timestamps in seconds.
std::vector<double> frame_times(const std::filesystem::path& file);
// The file's sound decoded to mono floats at its own rate, sample 0 at time 0: its first sound stream, or the one
// given.
std::vector<float> decode_sound(const std::filesystem::path& file, int rate, int stream = 0);
// The handler names of the file's sound streams, in order ("Microphone", "Computer sound").
std::vector<std::string> sound_stream_names(const std::filesystem::path& file);
// The picture of each of the file's frames shrunk to one pixel, red, green and blue, with its time.
struct FrameColor {
    double t = 0;
    std::uint8_t r = 0, g = 0, b = 0;
};
std::vector<FrameColor> frame_colors(const std::filesystem::path& file);
// Where a sound first holds a sine of `hz` (within 2%) for a tenth of a second: seconds from its start; -1 when
// it never does.
double tone_onset(const std::vector<float>& samples, int rate, double hz);
// The share of twentieths of a second in which the sound is a sine of `hz` (within 1%), judged
// by its zero crossings.
double tone_share(const std::vector<float>& samples, int rate, double hz);
// The tone a recording holds where it holds sound: a busy machine's sound server leaves stretches
// silent (the recording fills them) or skips a little, which says nothing of what was recorded. Counts
// the twentieths of a second that sound throughout, and the middle one of their frequencies.
struct HeardTone {
    int sounding = 0;
    double hz = 0;
};
HeardTone heard_tone(const std::vector<float>& samples, int rate);

}  // namespace pellumo::testing
