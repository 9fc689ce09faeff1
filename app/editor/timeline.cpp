#include "app/editor/panels.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "core/pauses.h"

namespace pellumo {

using namespace ui;

namespace {

// A zoom block depends on these alone. A block is known by its zoom's start (with its rank among zooms of the same
// start, in a hand-edited list), not by its place in the list: a zoom added or removed before it leaves it as it
// is, so an edit costs the same on an hour's three hundred zooms as on a minute's five.
struct ZoomBlock {
    Zoom zoom;
    std::size_t rank = 0;
    bool selected = false;
    double duration = 0;
    const void* editor = nullptr;  // the cells its handler holds
    bool operator==(const ZoomBlock&) const = default;
};

struct CutBlock {
    Cut cut;
    std::size_t index = 0;
    double duration = 0;
    const void* editor = nullptr;
    bool operator==(const CutBlock&) const = default;
};

// The zoom that a block of `start` and `rank` stands for, now.
std::optional<std::size_t> zoom_of_block(const std::vector<Zoom>& zooms, const std::string& start, std::size_t rank) {
    for (std::size_t i = 0; i < zooms.size(); ++i)
        if (number_text(zooms[i].start) == start && rank-- == 0) return i;
    return std::nullopt;
}

// Each zoom's rank among the zooms whose start is written the same: the number of such zooms before it.
std::vector<std::size_t> start_ranks(const std::vector<Zoom>& zooms) {
    std::vector<std::size_t> ranks(zooms.size());
    // Every edit goes through here, so a list in order (as the editor keeps it) is ranked without writing its
    // starts: there, zooms of one start stand together, and one value is one text unless it is -0 beside 0.
    bool in_order = true;
    for (std::size_t i = 0; i < zooms.size() && in_order; ++i) {
        const double s = zooms[i].start;
        if (std::isnan(s)) {
            in_order = false;
        } else if (i > 0 && !(zooms[i - 1].start < s)) {
            if (std::bit_cast<std::uint64_t>(zooms[i - 1].start) == std::bit_cast<std::uint64_t>(s))
                ranks[i] = ranks[i - 1] + 1;
            else
                in_order = false;
        }
    }
    if (in_order) return ranks;
    std::unordered_map<std::string, std::size_t> starts;
    for (std::size_t i = 0; i < zooms.size(); ++i) ranks[i] = starts[number_text(zooms[i].start)]++;
    return ranks;
}

// The blocks go in groups by time, one for each thirty-second part of the take, and each group is a memo of its
// blocks' inputs: an edit sends the page the blocks of the group it changed and a placeholder for each other group,
// however many zooms the take has.
constexpr std::size_t kGroups = 32;

std::size_t group_of(double start, double duration) {
    const double g = std::floor(start / duration * kGroups);
    return g > 0 ? std::min(static_cast<std::size_t>(g), kGroups - 1) : 0;  // also for a start that isn't a number
}

// The most blocks drawn one by one: the page lays out and paints what it holds, so a take of thousands of zooms in
// view is drawn as bands instead, a band for each few pixels that hold any.
constexpr std::size_t kMostBlocks = 400;
constexpr double kBandPixels = 6;

// What the timeline draws: the seconds of its window and of a window's width on each side, so that a scroll shows
// blocks at once while the page's report of it is on its way; and the window's scale.
struct Drawn {
    double from = 0, to = 0;  // seconds
    double pixels_per_second = 0;
    bool holds(double start, double end) const { return end >= from && start <= to; }
};

Drawn drawn_part(const TimelineWindow& w, double d) {
    const bool told = w.to > w.from && std::isfinite(w.from) && std::isfinite(w.to) && w.pixels > 0;
    const double from = told ? w.from : 0, to = told ? w.to : d, width = told ? w.pixels : TimelineWindow{}.pixels;
    const double length = std::max(to - from, 1e-6);
    return {from - length, to + length, width / length};
}

// Several blocks that share a few pixels, drawn as one: where they lie and how many they are.
struct Band {
    double start = 0, end = 0;
    std::size_t count = 0;
    bool operator==(const Band&) const = default;
};

// The bands of the spans `at(i)` for the items in `items`, a band for each kBandPixels of the timeline (counted from
// the take's start, so that a scroll keeps them where they were), in groups by time. Items are taken in the order of
// their starts, also from a list edited by hand.
template <class At>
std::array<std::vector<Band>, kGroups> bands_of(std::vector<std::size_t> items, At at, const Drawn& drawn, double d) {
    std::ranges::stable_sort(items, {}, [&](std::size_t i) { return at(i).first; });
    std::array<std::vector<Band>, kGroups> groups;
    const double seconds = kBandPixels / drawn.pixels_per_second;
    std::optional<double> cell;
    Band* band = nullptr;
    for (std::size_t i : items) {
        const auto [start, end] = at(i);
        const double c = std::floor(start / seconds);
        if (!band || cell != c) {
            auto& group = groups[group_of(start, d)];
            group.push_back(Band{start, end, 0});
            band = &group.back();
            cell = c;
        }
        band->start = std::min(band->start, start);
        band->end = std::max(band->end, end);
        ++band->count;
    }
    return groups;
}

Node band_view(const Band& b, double d, const char* kind, const char* what) {
    return div(cls(std::string("band ") + kind), css("left", percent_of(b.start, d)),
               css("width", percent_of(b.end - b.start, d)),
               title(std::to_string(b.count) + " " + what + (b.count == 1 ? "" : "s") + " here: zoom in to see " +
                     (b.count == 1 ? "it" : "them")));
}

// A block, made only when its group is.
Node zoom_block(const ZoomBlock& b, const EditContext& ctx, const Cell<std::optional<std::size_t>>& selected_zoom) {
    std::string start = number_text(b.zoom.start);
    std::string name = "zoom " + start + (b.rank ? " #" + std::to_string(b.rank) : "");
    return memo(std::move(name), b, [b, ctx, selected_zoom, start = std::move(start)] {
        const Zoom& z = b.zoom;
        return div(cls(b.selected ? "zoom selected" : "zoom"), css("left", percent_of(z.start, b.duration)),
                   css("width", percent_of(z.end - z.start, b.duration)),
                   on_click([ctx, selected_zoom, start, rank = b.rank] {
                       if (auto i = zoom_of_block(ctx.project.get().zooms, start, rank)) selected_zoom.set(*i);
                   }),
                   printed("%.1f×", z.scale), span(cls("grip start")), span(cls("grip end")));
    });
}

Node cut_block(const CutBlock& b, const EditContext& ctx) {
    return memo("cut-" + std::to_string(b.index) + "-" + number_text(b.cut.start), b, [b, ctx] {
        const Cut& c = b.cut;
        // A cut by hand goes when clicked; a pause cut is kept.
        if (c.by_hand)
            return div(cls("cut by-hand"), attr("data-index", std::to_string(b.index)),
                       attr("data-start", number_text(c.start)), attr("data-end", number_text(c.end)),
                       css("left", percent_of(c.start, b.duration)),
                       css("width", percent_of(c.end - c.start, b.duration)),
                       title("Cut by hand — click to bring it back, drag its edges to move them"),
                       on_click([ctx, i = b.index] { change_now(ctx, [i](Project& p) { remove_cut(p, i); }); }),
                       span(cls("grip start")), span(cls("grip end")));
        return div(cls(c.keep ? "cut kept" : "cut"), attr("data-index", std::to_string(b.index)),
                   attr("data-start", number_text(c.start)), attr("data-end", number_text(c.end)),
                   css("left", percent_of(c.start, b.duration)), css("width", percent_of(c.end - c.start, b.duration)),
                   title(c.keep ? "Kept — click to cut it" : "Cut — click to keep it"),
                   on_click([ctx, i = b.index] { change_now(ctx, [i](Project& p) { toggle_cut(p, i); }); }),
                   span(cls("grip start")), span(cls("grip end")));
    });
}

template <class Inputs, class Make>
void add_groups(Nodes& out, const std::string& name, std::array<std::vector<Inputs>, kGroups>& groups, Make make) {
    for (std::size_t g = 0; g < kGroups; ++g) {
        if (groups[g].empty()) continue;
        const std::vector<Inputs>& inputs = groups[g];
        out.push_back(memo(name + " " + std::to_string(g), inputs, [inputs, make] {
            Nodes blocks;
            for (const Inputs& b : inputs) blocks.push_back(make(b));
            return div(cls("blocks"), blocks);
        }));
    }
}

// The zooms from the first to the last in the drawn part, one run of the list, so that the page can count the blocks
// from the first. In a list as the editor keeps it (in order and apart) all of them are in the drawn part.
std::vector<std::size_t> zooms_in(const std::vector<Zoom>& zooms, const Drawn& drawn) {
    std::optional<std::size_t> first, last;
    for (std::size_t i = 0; i < zooms.size(); ++i)
        if (drawn.holds(zooms[i].start, zooms[i].end)) {
            if (!first) first = i;
            last = i;
        }
    std::vector<std::size_t> out;
    if (first)
        for (std::size_t i = *first; i <= *last; ++i) out.push_back(i);
    return out;
}

}  // namespace

Nodes timeline_blocks(const EditContext& ctx, const Cell<std::optional<std::size_t>>& selected_zoom,
                      const TimelineWindow& window) {
    const Project& project = ctx.project.get();
    const double d = std::max(project.duration, 0.001);
    const Drawn drawn = drawn_part(window, d);
    const auto selected = selected_zoom.get();
    const bool is_selected = selected && *selected < project.zooms.size();
    const std::vector<std::size_t> ranks = start_ranks(project.zooms);
    // Groups by time keep the list's order only where the list is in the order of its starts.
    const bool in_order = std::ranges::is_sorted(project.zooms, {}, &Zoom::start);
    const std::vector<std::size_t> shown = zooms_in(project.zooms, drawn);

    // The page finds the zoom of a block by its place: the first block's zoom, and the blocks in the list's order.
    // It finds the selected zoom here too, for picking its focus on the picture, when its block isn't drawn.
    Nodes zoom_nodes;
    std::optional<std::size_t> first;
    const auto block_of = [&](std::size_t i) {
        return ZoomBlock{project.zooms[i], ranks[i], selected == i, d, selected_zoom.identity()};
    };
    const auto make_block = [ctx, selected_zoom](const ZoomBlock& b) { return zoom_block(b, ctx, selected_zoom); };
    if (shown.size() <= kMostBlocks) {
        std::array<std::vector<ZoomBlock>, kGroups> groups;
        for (std::size_t i : shown) groups[in_order ? group_of(project.zooms[i].start, d) : 0].push_back(block_of(i));
        if (!shown.empty()) first = shown.front();
        add_groups(zoom_nodes, "zooms", groups, make_block);
    } else {
        auto bands = bands_of(
            shown, [&](std::size_t i) { return std::pair(project.zooms[i].start, project.zooms[i].end); }, drawn, d);
        add_groups(zoom_nodes, "zoom bands", bands, [d](const Band& b) { return band_view(b, d, "of-zooms", "zoom"); });
        if (is_selected && drawn.holds(project.zooms[*selected].start, project.zooms[*selected].end)) {
            first = *selected;
            zoom_nodes.push_back(make_block(block_of(*selected)));
        }
    }
    Nodes blocks;
    blocks.push_back(div(cls("zooms"), attr("data-first", std::to_string(first.value_or(0))),
                         attr("data-selected", is_selected ? std::to_string(*selected) : "-1"), std::move(zoom_nodes)));

    {
        // Pause cuts while pause removal is on; cuts by hand always.
        std::vector<std::size_t> cuts;
        for (std::size_t i = 0; i < project.cuts.size(); ++i)
            if ((project.blanks || project.cuts[i].by_hand) && drawn.holds(project.cuts[i].start, project.cuts[i].end))
                cuts.push_back(i);
        if (cuts.size() <= kMostBlocks) {
            std::array<std::vector<CutBlock>, kGroups> groups;
            for (std::size_t i : cuts)
                groups[group_of(project.cuts[i].start, d)].push_back(
                    CutBlock{project.cuts[i], i, d, ctx.project.identity()});
            add_groups(blocks, "cuts", groups, [ctx](const CutBlock& b) { return cut_block(b, ctx); });
        } else {
            auto bands = bands_of(
                cuts, [&](std::size_t i) { return std::pair(project.cuts[i].start, project.cuts[i].end); }, drawn, d);
            add_groups(blocks, "cut bands", bands, [d](const Band& b) { return band_view(b, d, "of-cuts", "pause"); });
        }
    }
    return blocks;
}

namespace {

// Columns of the waveform: about one per pixel of a wide window's timeline shown whole.
constexpr std::size_t kWaveformColumns = 1600;
// Levels from this many dB below full scale up to full scale fill the waveform's height; quieter is flat.
constexpr double kWaveformFloorDb = 60;

// The waveform's path, made again only when the level track or the take's length changes.
struct WaveformCache {
    std::shared_ptr<const Loudness> loudness;
    double duration = -1;
    std::string path;
};

std::shared_ptr<const Loudness> ready_levels(const AnalysisState& state) {
    const auto* ready = std::get_if<AnalysisState::Ready>(&state.value);
    return ready ? ready->loudness : nullptr;
}

Node trim_handle(const char* edge, double at, double d, const char* hint) {
    return div(key(std::string("trim-") + edge), cls(std::string("trim-handle ") + edge), attr("data-edge", edge),
               title(hint), css("left", percent_of(at, d)));
}

}  // namespace

std::string waveform_path(const Loudness& loudness, double duration, std::size_t columns) {
    const std::size_t n = loudness.db.size();
    if (n == 0 || columns == 0 || !(loudness.window > 0)) return {};
    columns = std::min(columns, n);
    std::vector<double> x(columns), h(columns);
    for (std::size_t c = 0; c < columns; ++c) {
        const std::size_t from = c * n / columns, to = std::max(from + 1, (c + 1) * n / columns);
        float loudest = loudness.db[from];
        for (std::size_t k = from + 1; k < to; ++k) loudest = std::max(loudest, loudness.db[k]);
        x[c] = std::min((from + to) * 0.5 * loudness.window, std::max(duration, 0.0));
        // A level that is not a number draws as silence.
        const double level = (double(loudest) + kWaveformFloorDb) / kWaveformFloorDb;
        h[c] = level > 0 ? std::min(level, 1.0) : 0.0;
    }
    // The upper edge left to right, then the lower edge back: silence is the middle line.
    std::string d;
    d.reserve(columns * 2 * 16 + 8);
    char buf[64];
    for (std::size_t c = 0; c < columns; ++c) {
        std::snprintf(buf, sizeof buf, "%s%.3f %.3f ", c == 0 ? "M" : "L", x[c], 1 - h[c]);
        d += buf;
    }
    for (std::size_t c = columns; c-- > 0;) {
        std::snprintf(buf, sizeof buf, "L%.3f %.3f ", x[c], 1 + h[c]);
        d += buf;
    }
    d += "Z";
    return d;
}

Node timeline_view(Ui& ui, const EditContext& ctx, const Cell<std::optional<std::size_t>>& selected_zoom,
                   const Cell<AnalysisState>& analysis, const TimelineWindow& window,
                   const std::optional<Span>& selection) {
    const Project& project = ctx.project.get();
    const double d = std::max(project.duration, 0.001);

    std::optional<Node> waveform;
    if (auto levels = ready_levels(analysis.get())) {
        auto cache = ui.hold<WaveformCache>("editor " + ctx.folder.get().string() + "/waveform",
                                            [] { return std::make_shared<WaveformCache>(); });
        if (cache->loudness != levels || cache->duration != project.duration) {
            cache->loudness = levels;
            cache->duration = project.duration;
            cache->path = waveform_path(*levels, project.duration, kWaveformColumns);
        }
        waveform =
            svg(cls("waveform"), attr("viewBox", "0 0 " + number_text(d) + " 2"), attr("preserveAspectRatio", "none"),
                attr("aria-hidden", "true"), path(attr("d", cache->path), attr("vector-effect", "non-scaling-stroke")));
    }

    // Shaded where the video is trimmed away.
    std::optional<Node> trimmed_start, trimmed_end;
    if (project.trim_start)
        trimmed_start = div(cls("trim-shade"), css("left", "0%"), css("width", percent_of(*project.trim_start, d)));
    if (project.trim_end)
        trimmed_end = div(cls("trim-shade"), css("left", percent_of(*project.trim_end, d)),
                          css("width", percent_of(project.duration - *project.trim_end, d)));

    const auto zoom_by = [&ui](const char* factor) {
        return on_click([&ui, factor] { ui.evaluate(std::string("window.qx.zoomTimeline(") + factor + ")"); });
    };
    return div(cls("timeline-frame"),
               div(cls("timeline-bar"), button(title("Zoom out (Ctrl+wheel)"), zoom_by("0.5"), "−"),
                   button(title("Show the whole take"), zoom_by("0"), "Fit"),
                   button(title("Zoom in (Ctrl+wheel)"), zoom_by("2"), "+")),
               div(id("qx-timeline-scroll"), cls("timeline-scroll"),
                   div(id("qx-timeline"), cls("timeline"), owned_by_script(),
                       div(id("qx-ruler"), cls("ruler"), owned_by_script("style children")), std::move(waveform),
                       std::move(trimmed_start), std::move(trimmed_end), lane_view(ctx, selection),
                       timeline_blocks(ctx, selected_zoom, window),
                       trim_handle("start", project.trim_start.value_or(0), d, "Drag to trim the start"),
                       trim_handle("end", project.trim_end.value_or(project.duration), d, "Drag to trim the end"),
                       div(id("qx-playhead"), cls("playhead"), owned_by_script()))));
}

}  // namespace pellumo
