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

template <class Inputs>
struct Group {
    std::vector<Inputs> inputs;
    Nodes blocks;
};

template <class Inputs>
void add_groups(Nodes& out, const std::string& name, std::array<Group<Inputs>, kGroups>& groups) {
    for (std::size_t g = 0; g < kGroups; ++g) {
        if (groups[g].blocks.empty()) continue;
        out.push_back(memo(name + " " + std::to_string(g), std::move(groups[g].inputs),
                           [blocks = std::move(groups[g].blocks)] { return div(cls("blocks"), blocks); }));
    }
}

}  // namespace

Nodes timeline_blocks(const EditContext& ctx, const Cell<std::optional<std::size_t>>& selected_zoom) {
    const Project& project = ctx.project.get();
    const double d = std::max(project.duration, 0.001);
    const auto selected = selected_zoom.get();
    Nodes blocks;
    std::array<Group<ZoomBlock>, kGroups> zoom_groups;
    std::unordered_map<std::string, std::size_t> starts;
    for (std::size_t i = 0; i < project.zooms.size(); ++i) {
        const Zoom& z = project.zooms[i];
        std::string start = number_text(z.start);
        const std::size_t rank = starts[start]++;
        std::string name = "zoom " + start + (rank ? " #" + std::to_string(rank) : "");
        const ZoomBlock inputs{z, rank, selected == i, d, selected_zoom.identity()};
        Group<ZoomBlock>& group = zoom_groups[group_of(z.start, d)];
        group.inputs.push_back(inputs);
        group.blocks.push_back(memo(std::move(name), inputs,
                              [ctx, selected_zoom, start = std::move(start), rank, z, d, on = selected == i] {
            return div(cls(on ? "zoom selected" : "zoom"),
                       css("left", percent_of(z.start, d)), css("width", percent_of(z.end - z.start, d)),
                       on_click([ctx, selected_zoom, start, rank] {
                           if (auto i = zoom_of_block(ctx.project.get().zooms, start, rank)) selected_zoom.set(*i);
                       }),
                       printed("%.1f×", z.scale));
        }));
    }
    add_groups(blocks, "zooms", zoom_groups);
    if (project.blanks) {
        std::array<Group<CutBlock>, kGroups> cut_groups;
        for (std::size_t i = 0; i < project.cuts.size(); ++i) {
            const Cut& c = project.cuts[i];
            const CutBlock inputs{c, i, d, ctx.project.identity()};
            Group<CutBlock>& group = cut_groups[group_of(c.start, d)];
            group.inputs.push_back(inputs);
            group.blocks.push_back(memo("cut-" + std::to_string(i) + "-" + number_text(c.start), inputs, [ctx, c, i, d] {
                return div(cls(c.keep ? "cut kept" : "cut"),
                           css("left", percent_of(c.start, d)), css("width", percent_of(c.end - c.start, d)),
                           title(c.keep ? "Kept — click to cut it" : "Cut — click to keep it"),
                           on_click([ctx, i] { change_now(ctx, [i](Project& p) { toggle_cut(p, i); }); }));
            }));
        }
        add_groups(blocks, "cuts", cut_groups);
    }
    return blocks;
}

}  // namespace pellumo
