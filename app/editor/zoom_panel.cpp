/*
 * Builds the editing panel for one zoom of the project, where each slider, the checkbox and the
 * buttons turn a user's action into an edit of the project held by the edit context. Slider
 * callbacks go through edit, while the checkbox and Delete go through change_now. Every callback
 * re-checks the zoom's index against the current zoom list, because the project may have changed
 * since the panel was built. The values shown are those of the zoom as copied at build time.
 */
#include "app/editor/panels.h"

#include <algorithm>

#include "core/zoom.h"

namespace pellumo {

using namespace ui;

Node zoom_panel(Ui& ui, const EditContext& ctx, std::size_t i, const Cell<std::optional<std::size_t>>& selected_zoom) {
    const Project& project = ctx.project.get();
    // A copy taken at build time: the Start slider keeps this end, and the End slider keeps this
    // start, while the other bound is dragged.
    const Zoom z = project.zooms[i];
    const double duration = project.duration;
    // Turns a per-field setter into a slider callback. The index check skips the edit when the
    // zoom is gone, as after a delete, by the time the callback fires.
    const auto change = [ctx, i](auto apply) {
        return [ctx, i, apply](double v) {
            edit(ctx, [&](Project& p) {
                if (i < p.zooms.size()) apply(p, v);
            });
        };
    };
    return div(
        h2("Zoom " + std::to_string(i + 1)),
        div(slider({"Start", printed("%.2f s", z.start), 0, duration, 0.05, z.start,
                    change([i, z](Project& p, double v) { set_zoom_span(p.zooms, i, v, z.end, p.duration); }), ctx}),
            slider({"End", printed("%.2f s", z.end), 0, duration, 0.05, z.end,
                    change([i, z](Project& p, double v) { set_zoom_span(p.zooms, i, z.start, v, p.duration); }), ctx}),
            slider({"Zoom", printed("%.1f×", z.scale), 1.1, 4, 0.1, z.scale,
                    change([i](Project& p, double v) { p.zooms[i].scale = static_cast<float>(v); }), ctx}),
            label(cls("check"),
                  input(attr("type", "checkbox"), flag("checked", z.follow), on_change([ctx, i](const Event& e) {
                            change_now(ctx, [i, on = e.checked](Project& p) {
                                if (i < p.zooms.size()) p.zooms[i].follow = on;
                            });
                        })),
                  "Follow the pointer"),
            // The fixed focus stays, for when following is turned off again.
            slider({"Focus left–right", printed("%.0f%%", z.x * 100.0f), 0, 1, 0.01, z.x,
                    change([i](Project& p, double v) { p.zooms[i].x = static_cast<float>(v); }), ctx}),
            slider({"Focus top–bottom", printed("%.0f%%", z.y * 100.0f), 0, 1, 0.01, z.y,
                    change([i](Project& p, double v) { p.zooms[i].y = static_cast<float>(v); }), ctx})),
        div(cls("buttons"),
            button(on_click([&ui, start = z.start] { ui.evaluate("window.qx.seek(" + number_text(start) + ")"); }),
                   "Go to start"),
            button(cls("danger"), on_click([ctx, i, selected_zoom] {
                       // Clears the selection before erasing, since the erase shifts every later
                       // zoom down by one and a stored index of i would then name another zoom.
                       selected_zoom.set(std::nullopt);
                       change_now(ctx, [i](Project& p) {
                           if (i < p.zooms.size()) p.zooms.erase(p.zooms.begin() + static_cast<std::ptrdiff_t>(i));
                       });
                   }),
                   "Delete"),
            button(on_click([selected_zoom] { selected_zoom.set(std::nullopt); }), "Done")));
}

}  // namespace pellumo
