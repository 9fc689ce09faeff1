#include "app/editor/panels.h"

#include <algorithm>

#include "core/pauses.h"

namespace pellumo {

using namespace ui;

Nodes timeline_blocks(const EditContext& ctx, const Cell<std::optional<std::size_t>>& selected_zoom) {
    const Project& project = ctx.project.get();
    const double d = std::max(project.duration, 0.001);
    const auto selected = selected_zoom.get();
    Nodes blocks;
    for (std::size_t i = 0; i < project.zooms.size(); ++i) {
        const Zoom& z = project.zooms[i];
        blocks.push_back(div(key(std::to_string(i) + "-" + number_text(z.start)),
                             cls(selected == i ? "zoom selected" : "zoom"),
                             css("left", percent_of(z.start, d)), css("width", percent_of(z.end - z.start, d)),
                             on_click([selected_zoom, i] { selected_zoom.set(i); }),
                             printed("%.1f×", z.scale), span(cls("grip start")), span(cls("grip end"))));
    }
    if (project.blanks) {
        for (std::size_t i = 0; i < project.cuts.size(); ++i) {
            const Cut& c = project.cuts[i];
            blocks.push_back(div(key("cut-" + std::to_string(i) + "-" + number_text(c.start)),
                                 cls(c.keep ? "cut kept" : "cut"),
                                 css("left", percent_of(c.start, d)), css("width", percent_of(c.end - c.start, d)),
                                 title(c.keep ? "Kept — click to cut it" : "Cut — click to keep it"),
                                 on_click([ctx, i] { change_now(ctx, [i](Project& p) { toggle_cut(p, i); }); })));
        }
    }
    return blocks;
}

}  // namespace pellumo
