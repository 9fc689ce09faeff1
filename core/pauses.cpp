#include "core/pauses.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace pellumo {

std::vector<Cut> detect_pauses(const Loudness& loudness, double duration, const BlankParams& params) {
    std::vector<Cut> cuts;
    const double w = loudness.window;
    if (!(w > 0)) return cuts;
    const double windows = std::ceil(params.min_pause_secs / w);
    // At least one window; a huge or non-numeric minimum means no run is ever long enough.
    const std::size_t g = windows >= 1 ? (windows < 1e15 ? static_cast<std::size_t>(windows) : SIZE_MAX) : 1;
    const std::size_t n = loudness.db.size();

    std::size_t run_start = 0;
    bool in_run = false;
    for (std::size_t k = 0; k <= n; ++k) {
        // One imagined level of +infinity after the last closes a run that reaches the end.
        const float level = k < n ? loudness.db[k] : std::numeric_limits<float>::infinity();
        const bool silent = level < params.threshold_db;  // not-a-number counts as sound
        if (silent) {
            if (!in_run) {
                run_start = k;
                in_run = true;
            }
            continue;
        }
        if (!in_run) continue;
        in_run = false;
        const std::size_t s = run_start, e = k;
        if (e - s < g) continue;
        const double start = s == 0 ? 0.0 : static_cast<double>(s) * w + params.margin_secs;
        double end = duration;
        if (e != n) {
            const double inner = static_cast<double>(e) * w - params.margin_secs;
            end = duration < inner ? duration : inner;
        }
        if (end > start) cuts.push_back(Cut{start, end, false});
        if (cuts.size() == kMostCuts) break;
    }
    return cuts;
}

std::vector<Cut> redetect_cuts(std::span<const Cut> old_cuts, const Loudness& loudness, double duration,
                               const BlankParams& params) {
    auto cuts = detect_pauses(loudness, duration, params);
    for (auto& c : cuts) {
        const double m = (c.start + c.end) * 0.5;
        c.keep = std::any_of(old_cuts.begin(), old_cuts.end(),
                             [m](const Cut& old) { return old.keep && old.start <= m && m < old.end; });
    }
    return cuts;
}

void enable_pause_removal(Project& p, const Loudness& loudness) {
    const BlankParams params = p.blanks.value_or(BlankParams{});
    p.cuts = redetect_cuts(p.cuts, loudness, p.duration, params);
    p.blanks = params;
}

void change_pause_setting(Project& p, const Loudness& loudness, PauseSetting change) {
    BlankParams params = p.blanks.value_or(BlankParams{});
    if (const auto* t = std::get_if<ThresholdDb>(&change)) params.threshold_db = t->value;
    if (const auto* m = std::get_if<MinPauseSecs>(&change)) params.min_pause_secs = m->value;
    p.blanks = params;
    enable_pause_removal(p, loudness);
}

void disable_pause_removal(Project& p) { p.blanks.reset(); }

void toggle_cut(Project& p, std::size_t index) {
    if (index < p.cuts.size()) p.cuts[index].keep = !p.cuts[index].keep;
}

std::size_t removed_cut_count(std::span<const Cut> cuts) {
    return static_cast<std::size_t>(std::count_if(cuts.begin(), cuts.end(), [](const Cut& c) { return !c.keep; }));
}

}  // namespace pellumo
