#pragma once
// The output's timeline: which stretches of the recording play, and how fast. Cuts leave stretches out and speed
// stretches play faster; the pieces below join both, and every reader of the output's time (preview, export, the
// shown length, `pellumo track`) maps through them.
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace pellumo {

// (start, end) in seconds.
using Span = std::pair<double, double>;

// A stretch of the recording played faster.
struct Speed {
    double start = 0, end = 0;  // seconds on the recording timeline
    float rate = 2;             // 1.5, 2, 4 or 8
    bool operator==(const Speed&) const = default;
};

inline constexpr float kSpeedRates[] = {1.5f, 2.0f, 4.0f, 8.0f};
inline constexpr double kShortestSpeed = 0.1;  // seconds
inline constexpr double kShortestCut = 0.05;   // seconds
// Sound above this rate can't keep its pitch through atempo in one step, and stays understandable below it.
inline constexpr double kFastestHeardRate = 2.0;

// A stretch of the recording that reaches the output, at one rate.
struct Piece {
    double start = 0, end = 0;  // recording seconds
    double out = 0;             // where it begins on the output, seconds
    double rate = 1;
    double out_end() const { return out + (end - start) / rate; }
    bool operator==(const Piece&) const = default;
};

// The kept segments split where speed stretches begin and end, each with its rate and its place on the output.
// A rate that is not a number or below 1 (only in a hand-edited document) plays at 1.
std::vector<Piece> output_pieces(std::span<const Span> kept, std::span<const Speed> speeds);
// The output's length.
double output_duration(std::span<const Piece> pieces);
// Recording time to output time; a time in a removed stretch maps to where the output goes on after it.
double output_time(std::span<const Piece> pieces, double t);
// Output time to recording time, clamped to the output; the end of the output maps to the last piece's end.
double recording_time(std::span<const Piece> pieces, double o);
// The piece holding recording time t (start <= t < end), if any.
const Piece* piece_at(std::span<const Piece> pieces, double t);

// ---- speed stretches, kept sorted and apart ----

// Gives [start, end) the rate, taking that stretch from the stretches it overlaps (which keep what lies outside
// it); a rate of 1 or less leaves the stretch at normal speed. Clipped to the recording; a stretch shorter than
// kShortestSpeed is ignored.
void set_speed(std::vector<Speed>& speeds, double start, double end, float rate, double duration);
// Moves the ends of stretch `index`: never across its neighbours or the recording's ends, never shorter than
// kShortestSpeed.
void set_speed_span(std::vector<Speed>& speeds, std::size_t index, double start, double end, double duration);

// ---- split marks ----

// Adds a mark at t (inside the recording, not already there), sorted.
void add_split(std::vector<double>& splits, double t, double duration);
// The stretch between the marks around t (the recording's ends when there is none on a side).
Span stretch_between_splits(std::span<const double> splits, double t, double duration);

}  // namespace pellumo
