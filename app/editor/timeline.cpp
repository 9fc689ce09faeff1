#include "app/editor/panels.h"

#include <algorithm>
#include <array>
#include <cmath>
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

// The blocks go in groups by time, one for each thirty-second part of the take, and each group is a memo of its
// blocks' inputs: an edit sends the page the blocks of the group it changed and a placeholder for each other group,
// however many zooms the take has.
constexpr std::size_t kGroups = 32;

std::size_t group_of(double start, double duration) {
    const double g = std::floor(start / duration * kGroups);
    return g > 0 ? std::min(static_cast<std::size_t>(g), kGroups - 1) : 0;  // also for a start that isn't a number
}

// A block, made only when its group is.
Node zoom_block(const ZoomBlock& b, const EditContext& ctx, const Cell<std::optional<std::size_t>>& selected_zoom) {
    std::string start = number_text(b.zoom.start);
    std::string name = "zoom " + start + (b.rank ? " #" + std::to_string(b.rank) : "");
    return memo(std::move(name), b, [b, ctx, selected_zoom, start = std::move(start)] {
        const Zoom& z = b.zoom;
        return div(cls(b.selected ? "zoom selected" : "zoom"),
                   css("left", percent_of(z.start, b.duration)), css("width", percent_of(z.end - z.start, b.duration)),
                   on_click([ctx, selected_zoom, start, rank = b.rank] {
                       if (auto i = zoom_of_block(ctx.project.get().zooms, start, rank)) selected_zoom.set(*i);
                   }),
                   printed("%.1f×", z.scale));
    });
}

Node cut_block(const CutBlock& b, const EditContext& ctx) {
    return memo("cut-" + std::to_string(b.index) + "-" + number_text(b.cut.start), b, [b, ctx] {
        const Cut& c = b.cut;
        return div(cls(c.keep ? "cut kept" : "cut"),
                   css("left", percent_of(c.start, b.duration)), css("width", percent_of(c.end - c.start, b.duration)),
                   title(c.keep ? "Kept — click to cut it" : "Cut — click to keep it"),
                   on_click([ctx, i = b.index] { change_now(ctx, [i](Project& p) { toggle_cut(p, i); }); }));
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

}  // namespace

Nodes timeline_blocks(const EditContext& ctx, const Cell<std::optional<std::size_t>>& selected_zoom) {
    const Project& project = ctx.project.get();
    const double d = std::max(project.duration, 0.001);
    const auto selected = selected_zoom.get();
    Nodes blocks;
    std::array<std::vector<ZoomBlock>, kGroups> zooms;
    std::unordered_map<std::string, std::size_t> starts;
    for (std::size_t i = 0; i < project.zooms.size(); ++i) {
        const Zoom& z = project.zooms[i];
        const std::size_t rank = starts[number_text(z.start)]++;
        zooms[group_of(z.start, d)].push_back(ZoomBlock{z, rank, selected == i, d, selected_zoom.identity()});
    }
    add_groups(blocks, "zooms", zooms,
               [ctx, selected_zoom](const ZoomBlock& b) { return zoom_block(b, ctx, selected_zoom); });
    if (project.blanks) {
        std::array<std::vector<CutBlock>, kGroups> cuts;
        for (std::size_t i = 0; i < project.cuts.size(); ++i)
            cuts[group_of(project.cuts[i].start, d)].push_back(CutBlock{project.cuts[i], i, d, ctx.project.identity()});
        add_groups(blocks, "cuts", cuts, [ctx](const CutBlock& b) { return cut_block(b, ctx); });
    }
    return blocks;
}

}  // namespace pellumo
