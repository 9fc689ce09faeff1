#pragma once
// The edit document of a take, "project.json": every choice the user makes in the editor.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "core/events.h"
#include "core/timeline.h"
#include "core/zoom.h"

namespace pellumo {

// File names inside a take folder.
inline constexpr const char* kScreenFile = "screen.mov";
inline constexpr const char* kEventsFile = "events.json";
inline constexpr const char* kProjectFile = "project.json";
inline constexpr const char* kLoudnessFile = "loudness.json";

// The most cuts a document may hold: far above what pause detection finds in real takes (an hour of speech with a
// pause every two seconds gives 1 800), and what it stops at.
inline constexpr std::size_t kMostCuts = 30'000;

struct Cut {
    double start = 0, end = 0;  // seconds
    bool keep = false;          // the user kept this pause: it removes nothing
    // Made by the user: it applies with pause removal off too, and the pause analysis neither removes nor merges it.
    bool by_hand = false;
    bool operator==(const Cut&) const = default;
};

struct BlankParams {
    float threshold_db = -45;     // below this level (dB full scale) a stretch is silent
    double min_pause_secs = 1.0;  // shortest silence that becomes a cut
    double margin_secs = 0.25;    // silence left in place at each inner end of a cut
    // A silent stretch where the pointer moves or clicks is not a pause: the action on screen is the take's
    // content. Written only when off; documents without it read as on.
    bool keep_action = true;
    bool operator==(const BlankParams&) const = default;
};

// Colour texts are kept as the user gave them ("#4f46e5" or "#abc"); the composer reads them.
struct Color {
    std::string color;
    bool operator==(const Color&) const = default;
};
struct Gradient {
    std::string top, bottom;
    bool operator==(const Gradient&) const = default;
};
using Background = std::variant<Color, Gradient>;

enum class Aspect { Source, Landscape16x9, Portrait9x16, Square };

struct Style {
    Background background = Gradient{"#4f46e5", "#db2777"};
    float padding = 0.06f;  // fraction of the shorter output side
    float radius = 0.015f;  // fraction of the shorter output side
    bool shadow = true;
    Aspect aspect = Aspect::Source;
    float cursor_scale = 1.5f;       // size factor of the drawn pointer
    double cursor_smoothing = 0.08;  // half-width in seconds of the pointer's moving average
    // The switches below are off here, as in a document written before them (an older video exports as it did);
    // a new take turns them on (`new_take_style`).
    bool follow_new_zooms = false;  // zooms made from clicks or added at the playhead follow the pointer
    bool click_rings = false;       // a ring grows and fades where each click was
    std::string ring_color = "#ffffff";
    bool hide_still_pointer = false;  // the pointer fades out after still_delay seconds without moving or clicking
    double still_delay = 1.5;
    bool operator==(const Style&) const = default;
};

// How the export finishes the take's sound: each source at its volume, mixed, then the two filters.
struct SoundSettings {
    float microphone_volume = 100;  // percent: 0 mutes, 200 doubles
    float computer_volume = 100;    // the sound the computer played, when the take has it
    // Present means noise reduction is on, taking this many dB off the noise (kNoiseReduction range).
    std::optional<float> reduce_noise;
    bool even_loudness = false;  // the result is brought to kEvenLoudnessLufs
    bool operator==(const SoundSettings&) const = default;
};
inline constexpr float kLoudestVolume = 200;
inline constexpr float kLeastNoiseReduction = 3, kMostNoiseReduction = 40, kDefaultNoiseReduction = 12;
inline constexpr double kEvenLoudnessLufs = -16;

// The style a new take starts with: the defaults with the camera's and the pointer's effects on.
Style new_take_style();

struct Project {
    double duration = 0;                  // seconds of recording
    std::uint32_t width = 0, height = 0;  // source pixels
    std::vector<Zoom> zooms;              // sorted by start, never overlapping
    Style style;
    std::optional<BlankParams> blanks;  // present means pause removal is on
    std::vector<Cut> cuts;              // sorted by start
    // Where the video starts and ends; absent when that end is not trimmed. The trimmed ends are left out like
    // cuts that can't be kept.
    std::optional<double> trim_start, trim_end;
    std::vector<Speed> speeds;   // stretches played faster, sorted by start, never overlapping
    std::vector<double> splits;  // marks set at the playhead: the timeline selects the stretch between two
    // Sound of stretches faster than kFastestHeardRate is muted, unless this is off (then it is sped up too).
    bool mute_fast_sound = true;
    SoundSettings sound;  // written only when it differs from the defaults

    static Project from_recording(double duration, std::uint32_t width, std::uint32_t height, const EventLog& events);
    static Result<Project> create_for_take(const std::filesystem::path& folder, double duration, std::uint32_t width,
                                           std::uint32_t height);
    static Result<Project> load(const std::filesystem::path& path);
    static Result<Project> parse(std::string_view text);
    Result<void> save(const std::filesystem::path& path) const;
    std::string to_json() const;

    // The parts of the recording the output keeps once the applying cuts are left out.
    std::vector<Span> kept_segments() const;
    // The output's timeline through cuts and speeds together (timeline.h).
    std::vector<Piece> output_pieces() const;

    bool operator==(const Project&) const = default;
};

// The shortest stretch the trim handles leave between them, in seconds.
inline constexpr double kShortestTrimmed = 0.3;

// Moves one end of the video to `t`, keeping at least kShortestTrimmed seconds between the two ends; an end moved
// to the recording's own end (or beyond it) is no longer trimmed.
void set_trim_start(Project& p, double t);
void set_trim_end(Project& p, double t);

// Cuts by hand. A new one takes in the cuts by hand it meets; the list stays sorted by start.
void cut_by_hand(Project& p, double start, double end);
// Moves the ends of cut `index`, never across the cuts by hand beside it, never shorter than kShortestCut. A pause
// cut reshaped by hand becomes a cut by hand: the analysis would otherwise undo the change.
void set_cut_span(Project& p, std::size_t index, double start, double end);
void remove_cut(Project& p, std::size_t index);

std::vector<Span> removed_stretches(std::span<const Span> kept, double duration);
double kept_duration(std::span<const Span> kept);
bool is_kept(std::span<const Span> kept, double t);

const char* aspect_name(Aspect a);

// Durations shown to the user: whole minutes, a colon and two-digit seconds (125.9 s is "2:05").
std::string format_duration(double seconds);

}  // namespace pellumo
