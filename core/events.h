#pragma once
// The measured files of a take: the pointer log ("events.json") and the sound level track
// ("loudness.json"). Times are seconds from the first captured frame.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pellumo {

struct CursorSample {
    double t = 0;        // seconds since the first frame
    float x = 0, y = 0;  // fractions of the monitor from its top-left corner; outside 0..1 off the monitor
    bool operator==(const CursorSample&) const = default;
};

enum class Button { Left, Right };

struct Click {
    double t = 0;        // seconds, at the press
    float x = 0, y = 0;  // pointer position at the press, fractions of the monitor
    Button button = Button::Left;
    bool operator==(const Click&) const = default;
};

struct EventLog {
    std::vector<CursorSample> cursor;  // increasing t; stored only when the position changed
    std::vector<Click> clicks;         // increasing t; presses only
    // Frames of the recording that repeat the picture before (the machine was busy); written
    // only when there were any, and not read back: it is there for whoever looks at the take.
    std::uint64_t dropped_frames = 0;

    static Result<EventLog> load(const std::filesystem::path& path);
    static Result<EventLog> parse(std::string_view text);
    // The reader of a log in any layout, with every rule and message of the files' readers. parse()
    // reads the layout to_json() writes by a quicker scan, to the same value, and hands any other
    // text to this one; the tests and the benchmark hold the two side by side.
    static Result<EventLog> parse_general(std::string_view text);
    // A missing or broken log reads as an empty one: every reader takes it this way.
    static EventLog load_or_empty(const std::filesystem::path& path);
    std::string to_json() const;
    bool operator==(const EventLog&) const = default;
};

// The longest take a document may describe, in seconds: a day.
inline constexpr double kLongestTake = 24 * 3600;
// The most items the readers take, so that a damaged or crafted file is refused at once rather than freeze the
// program: far above what a recording gives, they are the pointer sampled at the sampler's 240 times a second, ten
// clicks a second and a level every 0.05 s (the analysis's window), each over the longest take.
inline constexpr std::size_t kMostPointerSamples = 240 * 24 * 3600;
inline constexpr std::size_t kMostClicks = 10 * 24 * 3600;
inline constexpr std::size_t kMostLevels = 20 * 24 * 3600 + 1;

// The level of digital silence: a root mean square raised to 1e-9 first, in dB.
inline constexpr float kQuietestLevel = -180;

struct Loudness {
    double window = 0.05;   // seconds each level describes
    std::vector<float> db;  // level k covers k*window to (k+1)*window; digital silence is -180

    static Result<Loudness> load(const std::filesystem::path& path);
    static Result<Loudness> parse(std::string_view text);
    // Replaces the file as a whole: a failed write leaves the earlier file as it was.
    Result<void> save(const std::filesystem::path& path) const;
    std::string to_json() const;
    bool operator==(const Loudness&) const = default;
};

struct Point {
    float x = 0, y = 0;
    bool operator==(const Point&) const = default;
};

// The pointer at time t on a path in increasing t, moving in straight lines between samples and
// resting before the first and after the last. Nothing when there are no samples.
std::optional<Point> pointer_at(std::span<const CursorSample> samples, double t);

// Whole-file read, for the three JSON files of a take.
Result<std::string> read_text_file(const std::filesystem::path& path);
// Whole-file write that replaces the file in one step, never leaving a part of it; an error is the
// system's text. `mode` is the new file's permissions (0600 for what only its user may read).
Result<void> write_text_file(const std::filesystem::path& path, std::string_view text,
                             std::filesystem::perms mode = std::filesystem::perms(0644));
// Whether write_text_file can write the file now, asked before long work whose result goes there:
// "Can't write /take/loudness.json: Permission denied".
Result<void> check_writable(const std::filesystem::path& file);

}  // namespace pellumo
