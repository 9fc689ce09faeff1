#include "app/panels.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <string_view>
#include <utility>

#include "core/pauses.h"
#include "core/zoom.h"

namespace pellumo {

using namespace ui;

namespace {

std::string printed(const char* format, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, v);
    return buf;
}

struct FrameOption {
    const char* label;
    Aspect aspect;
};
constexpr FrameOption kFrames[] = {
    {"Screen", Aspect::Source},
    {"16:9", Aspect::Landscape16x9},
    {"9:16", Aspect::Portrait9x16},
    {"1:1", Aspect::Square},
};
constexpr const char* kSwatchColors[] = {"#4f46e5", "#db2777", "#0ea5e9", "#22c55e",
                                         "#f59e0b", "#ef4444", "#1e293b", "#475569"};
constexpr std::pair<const char*, const char*> kSwatchGradients[] = {{"#f4f4f5", "#18181b"}};

// A discrete action: one change, one undo step, saved at once.
template <class Change>
void change_now(const EditContext& ctx, Change change) {
    edit(ctx, std::move(change));
    commit(ctx);
}

std::string percent_of(double v, double whole) { return number_text(v / whole * 100) + "%"; }

}  // namespace

Node slider(Slider s) {
    return label(cls("field"),
        span(cls("row"), span(s.label), span(cls("value"), s.value_text)),
        input(attr("type", "range"), attr("min", number_text(s.min)), attr("max", number_text(s.max)),
              attr("step", number_text(s.step)), attr("value", number_text(s.value)),
              on_input([on_input = s.on_input](const Event& e) {
                  double v = 0;
                  const char* end = e.value.data() + e.value.size();
                  const auto r = std::from_chars(e.value.data(), end, v);
                  if (r.ec != std::errc() || r.ptr != end) return;
                  on_input(v);
              }),
              on_change([ctx = s.context](const Event&) { commit(ctx); })));
}

Node style_panel(const EditContext& ctx) {
    const Style& style = ctx.project.get().style;
    const auto set = [ctx](auto member) {
        return [ctx, member](double v) { edit(ctx, [&](Project& p) { member(p.style, v); }); };
    };
    return div(
        h2("Style"),
        div(cls("field"), span("Frame"),
            div(cls("segmented"), each(kFrames, [&](const FrameOption& f) {
                    return button(cls_when(style.aspect == f.aspect, "on"),
                                  on_click([ctx, a = f.aspect] { change_now(ctx, [a](Project& p) { p.style.aspect = a; }); }),
                                  f.label);
                }))),
        div(cls("field"), span("Background"),
            div(cls("swatches"),
                each(kSwatchColors, [&](const char* color) {
                    const auto* c = std::get_if<Color>(&style.background);
                    const bool on = c && c->color == color;
                    return button(cls(on ? "swatch on" : "swatch"), css("background", color),
                                  on_click([ctx, color] {
                                      change_now(ctx, [color](Project& p) { p.style.background = Color{color}; });
                                  }));
                }),
                each(kSwatchGradients, [&](const std::pair<const char*, const char*>& g) {
                    const auto* current = std::get_if<Gradient>(&style.background);
                    const bool on = current && current->top == g.first && current->bottom == g.second;
                    return button(cls(on ? "swatch on" : "swatch"),
                                  css("background", std::string("linear-gradient(to bottom, ") + g.first + ", " +
                                                        g.second + ")"),
                                  on_click([ctx, g] {
                                      change_now(ctx, [g](Project& p) { p.style.background = Gradient{g.first, g.second}; });
                                  }));
                }))),
        div(slider({"Padding", printed("%.0f%%", style.padding * 100.0f), 0, 0.2, 0.005, style.padding,
                    set([](Style& s, double v) { s.padding = static_cast<float>(v); }), ctx}),
            slider({"Corners", printed("%.1f%%", style.radius * 100.0f), 0, 0.06, 0.002, style.radius,
                    set([](Style& s, double v) { s.radius = static_cast<float>(v); }), ctx}),
            slider({"Cursor size", printed("%.1f×", style.cursor_scale), 0.5, 3, 0.1, style.cursor_scale,
                    set([](Style& s, double v) { s.cursor_scale = static_cast<float>(v); }), ctx}),
            slider({"Cursor smoothing", printed("%.2f s", style.cursor_smoothing), 0, 0.3, 0.01,
                    style.cursor_smoothing, set([](Style& s, double v) { s.cursor_smoothing = v; }), ctx})),
        label(cls("check"),
              input(attr("type", "checkbox"), flag("checked", style.shadow),
                    on_change([ctx](const Event& e) {
                        change_now(ctx, [on = e.checked](Project& p) { p.style.shadow = on; });
                    })),
              "Shadow"),
        p(cls("hint"), "Click a zoom on the timeline to edit it. Z adds one at the playhead; Space plays; ←/→ step."));
}

Node zoom_panel(Ui& ui, const EditContext& ctx, std::size_t i, const Cell<std::optional<std::size_t>>& selected_zoom) {
    const Project& project = ctx.project.get();
    const Zoom z = project.zooms[i];
    const double duration = project.duration;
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
            slider({"Focus left–right", printed("%.0f%%", z.x * 100.0f), 0, 1, 0.01, z.x,
                    change([i](Project& p, double v) { p.zooms[i].x = static_cast<float>(v); }), ctx}),
            slider({"Focus top–bottom", printed("%.0f%%", z.y * 100.0f), 0, 1, 0.01, z.y,
                    change([i](Project& p, double v) { p.zooms[i].y = static_cast<float>(v); }), ctx})),
        div(cls("buttons"),
            button(on_click([&ui, start = z.start] { ui.evaluate("window.qx.seek(" + number_text(start) + ")"); }),
                   "Go to start"),
            button(cls("danger"), on_click([ctx, i, selected_zoom] {
                       selected_zoom.set(std::nullopt);
                       change_now(ctx, [i](Project& p) {
                           if (i < p.zooms.size()) p.zooms.erase(p.zooms.begin() + static_cast<std::ptrdiff_t>(i));
                       });
                   }),
                   "Delete"),
            button(on_click([selected_zoom] { selected_zoom.set(std::nullopt); }), "Done")));
}

// The panels of the sound analysis and the export come with their own work; until then only their headings.
Node pause_panel() { return div(cls("blanks"), h2("Blanks")); }
Node export_panel() { return div(cls("export"), h2("Export")); }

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
                             printed("%.1f×", z.scale)));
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
