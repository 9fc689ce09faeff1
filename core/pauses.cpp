/*
 * Finds pauses in a recording from per-window loudness levels and turns them into cuts on a
 * Project. action_stretches gathers time spans around clicks and cursor movement. detect_pauses
 * looks for runs of windows below the threshold, treats windows that touch those spans as sound,
 * and pulls each cut in by a margin. redetect_cuts reruns detection, keeps the hand-made cuts, and
 * carries the keep flag over from earlier automatic cuts. The Project functions store the settings
 * in p.blanks and rebuild p.cuts.
 */
#include "core/pauses.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace pellumo {

// Returns spans sorted by start, clipped to [0, duration], with overlapping or touching ones
// merged, as detect_pauses expects.
std::vector<Span> action_stretches(const EventLog& log, double duration) {
    std::vector<Span> spans;
    for (const Click& c : log.clicks) spans.emplace_back(c.t - kAutoZoomLead, c.t + kAutoZoomTail);
    // A sample is stored when the pointer moved since the last one: each after the first is a point of movement,
    // and points less than kMovementGap apart are one stretch.
    const auto& cursor = log.cursor;
    // The loop begins at 1 because the first sample is not movement. With samples at 0, 1.0, 1.1,
    // 1.2 and 5 and a gap of 0.5, the stretches are [1.0, 1.2] and [5, 5].
    for (std::size_t i = 1; i < cursor.size();) {
        std::size_t j = i;
        while (j + 1 < cursor.size() && cursor[j + 1].t - cursor[j].t <= kMovementGap) ++j;
        spans.emplace_back(cursor[i].t, cursor[j].t);
        i = j + 1;
    }
    for (auto& [a, b] : spans) a = std::max(a, 0.0), b = std::min(b, duration);
    // Drops spans left backwards by the clipping, such as a click after the end; the negated test
    // also drops NaN bounds.
    std::erase_if(spans, [](const Span& s) { return !(s.second >= s.first); });
    std::sort(spans.begin(), spans.end());
    std::vector<Span> merged;
    for (const auto& s : spans) {
        // Spans that touch are merged too, so [1,3] and [3,4] become [1,4].
        if (!merged.empty() && s.first <= merged.back().second)
            merged.back().second = std::max(merged.back().second, s.second);
        else
            merged.push_back(s);
    }
    return merged;
}

std::vector<Cut> detect_pauses(const Loudness& loudness, double duration, const BlankParams& params,
                               std::span<const Span> action) {
    std::vector<Cut> cuts;
    const double w = loudness.window;
    // A zero, negative or NaN window gives no cuts.
    if (!(w > 0)) return cuts;
    if (!params.keep_action) action = {};
    // Minimum run length in windows: a window of 0.1 s and a minimum of 0.25 s need ceil(2.5) = 3
    // windows.
    const double windows = std::ceil(params.min_pause_secs / w);
    // At least one window; a huge or non-numeric minimum means no run is ever long enough.
    const std::size_t g = windows >= 1 ? (windows < 1e15 ? static_cast<std::size_t>(windows) : SIZE_MAX) : 1;
    const std::size_t n = loudness.db.size();

    std::size_t run_start = 0;
    bool in_run = false;
    std::size_t next_action = 0;  // the first stretch of action that doesn't end before window k
    for (std::size_t k = 0; k <= n; ++k) {
        // One imagined level of +infinity after the last closes a run that reaches the end.
        const float level = k < n ? loudness.db[k] : std::numeric_limits<float>::infinity();
        bool silent = level < params.threshold_db;  // not-a-number counts as sound
        if (silent) {
            // Window k covers [k*w, (k+1)*w). Since the spans are sorted and merged, next_action
            // only moves forward, and a window overlapping a span counts as sound.
            const double from = static_cast<double>(k) * w, to = from + w;
            while (next_action < action.size() && action[next_action].second < from) ++next_action;
            if (next_action < action.size() && action[next_action].first < to) silent = false;
        }
        if (silent) {
            if (!in_run) {
                run_start = k;
                in_run = true;
            }
            continue;
        }
        if (!in_run) continue;
        in_run = false;
        // The run covers windows s to e-1.
        const std::size_t s = run_start, e = k;
        if (e - s < g) continue;
        // A margin of sound is left at each inner edge. With w 0.1 and margin 0.05, windows 10 to
        // 19 give the cut [1.05, 1.95], while a run at the start begins at 0 and one reaching the
        // end stops at duration.
        const double start = s == 0 ? 0.0 : static_cast<double>(s) * w + params.margin_secs;
        double end = duration;
        if (e != n) {
            const double inner = static_cast<double>(e) * w - params.margin_secs;
            end = duration < inner ? duration : inner;
        }
        // A margin wider than half the run leaves no cut. Found cuts start with keep false.
        if (end > start) cuts.push_back(Cut{start, end, false});
        if (cuts.size() == kMostCuts) break;
    }
    return cuts;
}

std::vector<Cut> redetect_cuts(std::span<const Cut> old_cuts, const Loudness& loudness, double duration,
                               const BlankParams& params, std::span<const Span> action) {
    auto found = detect_pauses(loudness, duration, params, action);
    for (auto& c : found) {
        // A found cut stays kept when its midpoint lies in an earlier automatic cut that was kept.
        const double m = (c.start + c.end) * 0.5;
        c.keep = std::any_of(old_cuts.begin(), old_cuts.end(),
                             [m](const Cut& old) { return old.keep && !old.by_hand && old.start <= m && m < old.end; });
    }
    // The cuts by hand stay as they are; a found pause gives way to them, so the two never merge into one cut.
    std::vector<Cut> cuts;
    for (const Cut& c : old_cuts)
        if (c.by_hand) cuts.push_back(c);
    std::vector<Cut> by_hand = cuts;
    std::sort(by_hand.begin(), by_hand.end(), [](const Cut& a, const Cut& b) { return a.start < b.start; });
    // Each found cut is split around the hand cuts in order of their start: a found [2,8] and a
    // hand cut [4,5] give [2,4] and [5,8].
    for (Cut c : found) {
        for (const Cut& h : by_hand) {
            if (h.end <= c.start || h.start >= c.end) continue;
            if (h.start > c.start) cuts.push_back(Cut{c.start, h.start, c.keep});
            c.start = h.end;
        }
        if (c.end > c.start) cuts.push_back(c);
    }
    // The stable sort keeps hand cuts ahead of found ones that share a start.
    std::stable_sort(cuts.begin(), cuts.end(), [](const Cut& a, const Cut& b) { return a.start < b.start; });
    return cuts;
}

// Rebuilds the cuts with the stored settings, or the defaults, and stores those settings.
void enable_pause_removal(Project& p, const Loudness& loudness, std::span<const Span> action) {
    const BlankParams params = p.blanks.value_or(BlankParams{});
    p.cuts = redetect_cuts(p.cuts, loudness, p.duration, params, action);
    p.blanks = params;
}

void change_pause_setting(Project& p, const Loudness& loudness, PauseSetting change, std::span<const Span> action) {
    BlankParams params = p.blanks.value_or(BlankParams{});
    if (const auto* t = std::get_if<ThresholdDb>(&change)) params.threshold_db = t->value;
    if (const auto* m = std::get_if<MinPauseSecs>(&change)) params.min_pause_secs = m->value;
    if (const auto* k = std::get_if<KeepAction>(&change)) params.keep_action = k->value;
    p.blanks = params;
    // p.blanks is written first because enable_pause_removal reads its settings from there.
    enable_pause_removal(p, loudness, action);
}

// Only the settings are cleared; p.cuts stays as it is.
void disable_pause_removal(Project& p) { p.blanks.reset(); }

void toggle_cut(Project& p, std::size_t index) {
    if (index < p.cuts.size()) p.cuts[index].keep = !p.cuts[index].keep;
}

std::size_t removed_cut_count(std::span<const Cut> cuts) {
    return static_cast<std::size_t>(std::count_if(cuts.begin(), cuts.end(), [](const Cut& c) { return !c.keep; }));
}

// For each silent span it adds the seconds no cut covers. A silent [2,6] with a cut [5,9] loses 1
// and keeps 3. Clicks are counted when they fall in silence but in no cut, using half-open
// intervals.
KeptForAction kept_for_action(std::span<const Cut> cuts, std::span<const Cut> silent, std::span<const Click> clicks) {
    auto inside = [](std::span<const Cut> list, double t) {
        return std::any_of(list.begin(), list.end(), [t](const Cut& c) { return c.start <= t && t < c.end; });
    };
    KeptForAction kept;
    for (const Cut& s : silent) {
        double taken = 0;
        for (const Cut& c : cuts) taken += std::max(0.0, std::min(c.end, s.end) - std::max(c.start, s.start));
        kept.seconds += std::max(0.0, (s.end - s.start) - taken);
    }
    for (const Click& c : clicks)
        if (inside(silent, c.t) && !inside(cuts, c.t)) ++kept.clicks;
    return kept;
}

}  // namespace pellumo
