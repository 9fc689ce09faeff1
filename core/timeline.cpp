/*
 * Maps recording time to output time once cuts and faster stretches apply, and edits the speed and
 * split lists. `output_pieces` turns sorted kept spans and speeds into pieces, each a recording
 * stretch with its output start and rate. `output_time`, `recording_time` and `piece_at`
 * binary-search those pieces, so the pieces must stay sorted with their output starts rising.
 */
#include "core/timeline.h"

#include <algorithm>
#include <cmath>

namespace pellumo {

std::vector<Piece> output_pieces(std::span<const Span> kept, std::span<const Speed> speeds) {
    std::vector<Piece> pieces;
    double out = 0;
    auto add = [&](double s, double e, double rate) {
        // Empty or reversed stretches (and NaN ends) make no piece.
        if (!(e > s)) return;
        pieces.push_back(Piece{s, e, out, rate});
        out = pieces.back().out_end();
    };
    // Both lists are sorted and apart, so one walk over the speeds serves all kept segments.
    std::size_t k = 0;
    for (const auto& [ks, ke] : kept) {
        double p = ks;
        while (k < speeds.size() && speeds[k].end <= p) ++k;
        for (std::size_t j = k; j < speeds.size() && speeds[j].start < ke; ++j) {
            const Speed& sp = speeds[j];
            const double s = std::max(sp.start, p), e = std::min(sp.end, ke);
            if (!(e > s)) continue;
            add(p, s, 1);
            // Rates below 1 play at normal speed.
            add(s, e, sp.rate >= 1 ? sp.rate : 1.0);
            p = e;
        }
        add(p, ke, 1);
    }
    return pieces;
}

double output_duration(std::span<const Piece> pieces) { return pieces.empty() ? 0 : pieces.back().out_end(); }

double output_time(std::span<const Piece> pieces, double t) {
    // The first piece that doesn't end before t.
    auto it = std::partition_point(pieces.begin(), pieces.end(), [t](const Piece& p) { return p.end <= t; });
    if (it == pieces.end()) return output_duration(pieces);
    if (t <= it->start) return it->out;
    // Example: a piece covering 2–4 s at rate 2, starting at output 2, maps t = 3 to 2 + 1 / 2 =
    // 2.5.
    return it->out + (t - it->start) / it->rate;
}

double recording_time(std::span<const Piece> pieces, double o) {
    if (pieces.empty()) return 0;
    auto it = std::partition_point(pieces.begin(), pieces.end(), [o](const Piece& p) { return p.out_end() <= o; });
    if (it == pieces.end()) return pieces.back().end;
    if (o <= it->out) return it->start;
    // The clamp keeps rounding from giving a time past the piece's end.
    return std::min(it->start + (o - it->out) * it->rate, it->end);
}

const Piece* piece_at(std::span<const Piece> pieces, double t) {
    auto it = std::partition_point(pieces.begin(), pieces.end(), [t](const Piece& p) { return p.end <= t; });
    // Null for time in a removed stretch or past the last piece.
    return it != pieces.end() && it->start <= t ? &*it : nullptr;
}

void set_speed(std::vector<Speed>& speeds, double start, double end, float rate, double duration) {
    start = std::max(start, 0.0);
    end = std::min(end, duration);
    // A stretch shorter than kShortestSpeed, or with a NaN end, leaves the list unchanged.
    if (!(end - start >= kShortestSpeed)) return;
    std::vector<Speed> next;
    next.reserve(speeds.size() + 2);
    for (const Speed& s : speeds) {
        if (s.end <= start || s.start >= end) {
            next.push_back(s);
            continue;
        }
        // What lies outside the new stretch stays, when it is long enough to be a stretch of its own.
        if (start - s.start >= kShortestSpeed) next.push_back(Speed{s.start, start, s.rate});
        if (s.end - end >= kShortestSpeed) next.push_back(Speed{end, s.end, s.rate});
    }
    // A rate of 1 or less only clears the stretch, so it plays at normal speed.
    if (rate > 1) next.push_back(Speed{start, end, rate});
    // Remnants are added out of order, so sorting restores order by start.
    std::sort(next.begin(), next.end(), [](const Speed& a, const Speed& b) { return a.start < b.start; });
    speeds = std::move(next);
}

void set_speed_span(std::vector<Speed>& speeds, std::size_t index, double start, double end, double duration) {
    if (index >= speeds.size() || std::isnan(start) || std::isnan(end)) return;
    // A stretch may move only between its neighbours, or the recording's ends.
    const double lo = index > 0 ? speeds[index - 1].end : 0.0;
    const double hi = index + 1 < speeds.size() ? speeds[index + 1].start : duration;
    Speed& s = speeds[index];
    // The end that moved gives way to the shortest length; the other stays where it is asked to be.
    const bool start_moved = start != s.start;
    start = std::clamp(start, lo, std::max(lo, hi - kShortestSpeed));
    end = std::clamp(end, std::min(hi, lo + kShortestSpeed), hi);
    // When the room between the neighbours is shorter than kShortestSpeed, the clamps can't both
    // hold, so the moved end gives way.
    if (end - start < kShortestSpeed) {
        if (start_moved)
            start = end - kShortestSpeed;
        else
            end = start + kShortestSpeed;
    }
    s.start = start;
    s.end = end;
}

void add_split(std::vector<double>& splits, double t, double duration) {
    // Only times strictly inside the recording become splits; a duplicate is ignored, and the
    // insert keeps the list sorted.
    if (!(t > 0 && t < duration)) return;
    auto it = std::lower_bound(splits.begin(), splits.end(), t);
    if (it != splits.end() && *it == t) return;
    splits.insert(it, t);
}

Span stretch_between_splits(std::span<const double> splits, double t, double duration) {
    // `upper_bound` puts a time on a split into the stretch that starts there: with splits 2 and
    // 5, t = 5 gives 5 to the duration and t = 3 gives 2–5.
    auto it = std::upper_bound(splits.begin(), splits.end(), t);
    const double end = it == splits.end() ? duration : *it;
    const double start = it == splits.begin() ? 0.0 : *std::prev(it);
    return {std::max(start, 0.0), std::min(end, duration)};
}

}  // namespace pellumo
