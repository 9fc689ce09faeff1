#pragma once
// Pause detection: silent stretches of the sound level track become cuts of the project.
#include <cstddef>
#include <variant>
#include <vector>

#include "core/events.h"
#include "core/project.h"

namespace pellumo {

std::vector<Cut> detect_pauses(const Loudness& loudness, double duration, const BlankParams& params);
// As detect_pauses, keeping the user's kept pauses whose middle still lies inside a kept old cut.
std::vector<Cut> redetect_cuts(std::span<const Cut> old_cuts, const Loudness& loudness, double duration,
                               const BlankParams& params);

struct ThresholdDb { float value; };
struct MinPauseSecs { double value; };
using PauseSetting = std::variant<ThresholdDb, MinPauseSecs>;

void enable_pause_removal(Project& p, const Loudness& loudness);
// Changing a setting also switches pause removal on.
void change_pause_setting(Project& p, const Loudness& loudness, PauseSetting change);
// The cuts stay, so switching on again finds the same kept pauses.
void disable_pause_removal(Project& p);
void toggle_cut(Project& p, std::size_t index);
std::size_t removed_cut_count(std::span<const Cut> cuts);

}  // namespace pellumo
