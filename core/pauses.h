#pragma once
// Pause detection: silent stretches of the sound level track become cuts of the project. What happens on screen
// (the pointer moving, a click) is the take's content, so by default a silent stretch with action in it is no pause.
#include <cstddef>
#include <span>
#include <variant>
#include <vector>

#include "core/events.h"
#include "core/project.h"

namespace pellumo {

// Points of pointer movement closer than this are one stretch of movement.
inline constexpr double kMovementGap = 0.5;  // seconds

// Where something happens on screen, sorted and apart: the pointer moving, and each click with the stretch its
// automatic zoom shows around it (so that a click never loses its zoom's lead-in). The first sample of a log is
// where the pointer rested before the take began, not a movement.
std::vector<Span> action_stretches(const EventLog& log, double duration);

// Cuts of the silent stretches. With `keep_action` on, a window of the level track that meets a stretch of `action`
// counts as sound; with it off (or no action), `action` is ignored.
std::vector<Cut> detect_pauses(const Loudness& loudness, double duration, const BlankParams& params,
                               std::span<const Span> action = {});
// As detect_pauses, keeping the user's kept pauses whose middle still lies inside a kept old cut, and the old cuts by
// hand as they were (found pauses leave out what they cover).
std::vector<Cut> redetect_cuts(std::span<const Cut> old_cuts, const Loudness& loudness, double duration,
                               const BlankParams& params, std::span<const Span> action = {});

struct ThresholdDb {
    float value;
};
struct MinPauseSecs {
    double value;
};
struct KeepAction {
    bool value;
};
using PauseSetting = std::variant<ThresholdDb, MinPauseSecs, KeepAction>;

void enable_pause_removal(Project& p, const Loudness& loudness, std::span<const Span> action);
// Changing a setting also switches pause removal on.
void change_pause_setting(Project& p, const Loudness& loudness, PauseSetting change, std::span<const Span> action);
// The cuts stay, so switching on again finds the same kept pauses.
void disable_pause_removal(Project& p);
void toggle_cut(Project& p, std::size_t index);
std::size_t removed_cut_count(std::span<const Cut> cuts);

// What keeping the action saved from the cuts of silence alone (`silent`, detect_pauses with `keep_action` off):
// the seconds of them that `cuts` leave out, and the clicks inside them that no cut of `cuts` takes. Keep flags
// don't matter here, only where the cuts lie.
struct KeptForAction {
    double seconds = 0;
    std::size_t clicks = 0;
    bool operator==(const KeptForAction&) const = default;
};
KeptForAction kept_for_action(std::span<const Cut> cuts, std::span<const Cut> silent, std::span<const Click> clicks);

}  // namespace pellumo
