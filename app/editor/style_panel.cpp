/*
 * Builds the Style panel: frame shape, background swatches with a free colour picker, sliders for
 * padding, corners and the pointer, and switches for shadow, zoom following, click rings and
 * hiding a still pointer. Buttons and checkboxes change the project through change_now. Sliders
 * use edit. Colour pickers use edit while moving and commit when the choice is made, so that
 * choice is one undo step. color_input_value turns a background into the "#rrggbb" text a colour
 * input needs.
 */
#include "app/editor/panels.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <utility>

namespace pellumo {

using namespace ui;

namespace {

// Pairs a button's label with the aspect it sets.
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
// The default background comes first, so that it can always be picked again.
constexpr std::pair<const char*, const char*> kSwatchGradients[] = {{"#4f46e5", "#db2777"}, {"#f4f4f5", "#18181b"}};

// Exact, case-sensitive matching: "#4F46E5" is not a swatch. A background that is not a Color is
// read as a Gradient.
bool is_swatch(const Background& background) {
    if (const auto* c = std::get_if<Color>(&background))
        return std::any_of(std::begin(kSwatchColors), std::end(kSwatchColors),
                           [&](const char* s) { return c->color == s; });
    const auto& g = std::get<Gradient>(background);
    return std::any_of(std::begin(kSwatchGradients), std::end(kSwatchGradients),
                       [&](const auto& s) { return g.top == s.first && g.bottom == s.second; });
}

// A check box that turns a style switch on or off, one undo step each.
template <class Set>
Node check(const EditContext& ctx, const char* text, bool on, Set set) {
    // The template lets each call pass its own setter lambda without wrapping it.
    return label(cls("check"),
                 input(attr("type", "checkbox"), flag("checked", on), on_change([ctx, set](const Event& e) {
                           change_now(ctx, [set, on = e.checked](Project& p) { set(p.style, on); });
                       })),
                 text);
}

}  // namespace

// A gradient is shown by its top colour. For example, "#ABC" gives "#aabbcc", "#4F46E5" gives
// "#4f46e5", and any other text, such as a colour name, gives "#000000".
std::string color_input_value(const Background& background) {
    const std::string& text = std::holds_alternative<Color>(background) ? std::get<Color>(background).color
                                                                        : std::get<Gradient>(background).top;
    auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    std::string out = "#";
    if (text.size() == 7 && text[0] == '#' && std::all_of(text.begin() + 1, text.end(), hex)) {
        out += text.substr(1);
    } else if (text.size() == 4 && text[0] == '#' && std::all_of(text.begin() + 1, text.end(), hex)) {
        // Each digit of the short form is doubled.
        for (char c : text.substr(1)) out += {c, c};
    } else {
        return "#000000";
    }
    // The whole string is lowercased, and the '#' is unchanged.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return char(std::tolower(static_cast<unsigned char>(c))); });
    return out;
}

Node style_panel(const EditContext& ctx) {
    const Style& style = ctx.project.get().style;
    const auto set = [ctx](auto member) {
        // Unlike the sound panel's setter, this one passes the slider's double on, and each member
        // lambda casts it.
        return [ctx, member](double v) { edit(ctx, [&](Project& p) { member(p.style, v); }); };
    };
    return div(
        h2("Style"),
        div(cls("field"), span("Frame"),
            div(cls("segmented"), each(kFrames,
                                       [&](const FrameOption& f) {
                                           return button(cls_when(style.aspect == f.aspect, "on"),
                                                         on_click([ctx, a = f.aspect] {
                                                             change_now(ctx, [a](Project& p) { p.style.aspect = a; });
                                                         }),
                                                         f.label);
                                       }))),
        div(cls("field"), span("Background"),
            div(cls("swatches"),
                each(kSwatchColors,
                     [&](const char* color) {
                         const auto* c = std::get_if<Color>(&style.background);
                         // A preset button is marked only when the background is a plain Color
                         // with exactly this text.
                         const bool on = c && c->color == color;
                         return button(cls(on ? "swatch on" : "swatch"), css("background", color),
                                       on_click([ctx, color] {
                                           change_now(ctx, [color](Project& p) { p.style.background = Color{color}; });
                                       }));
                     }),
                each(kSwatchGradients,
                     [&](const std::pair<const char*, const char*>& g) {
                         const auto* current = std::get_if<Gradient>(&style.background);
                         const bool on = current && current->top == g.first && current->bottom == g.second;
                         return button(
                             cls(on ? "swatch on" : "swatch"),
                             css("background",
                                 std::string("linear-gradient(to bottom, ") + g.first + ", " + g.second + ")"),
                             on_click([ctx, g] {
                                 change_now(ctx, [g](Project& p) { p.style.background = Gradient{g.first, g.second}; });
                             }));
                     }),
                // Any colour, with the platform's colour chooser: the picture follows as the colour moves, and the
                // choice is one undo step.
                input(attr("type", "color"), cls(is_swatch(style.background) ? "swatch custom" : "swatch custom on"),
                      title("Another colour…"), attr("value", color_input_value(style.background)),
                      on_input([ctx](const Event& e) {
                          // Only seven-character "#" values are applied. Each move edits the
                          // project live, and the change handler below commits them as one step.
                          if (e.value.size() == 7 && e.value[0] == '#')
                              edit(ctx, [&](Project& p) { p.style.background = Color{e.value}; });
                      }),
                      on_change([ctx](const Event&) { commit(ctx); })))),
        div(slider({"Padding", printed("%.0f%%", style.padding * 100.0f), 0, 0.2, 0.005, style.padding,
                    set([](Style& s, double v) { s.padding = static_cast<float>(v); }), ctx}),
            slider({"Corners", printed("%.1f%%", style.radius * 100.0f), 0, 0.06, 0.002, style.radius,
                    set([](Style& s, double v) { s.radius = static_cast<float>(v); }), ctx}),
            slider({"Cursor size", printed("%.1f×", style.cursor_scale), 0.5, 3, 0.1, style.cursor_scale,
                    set([](Style& s, double v) { s.cursor_scale = static_cast<float>(v); }), ctx}),
            slider({"Cursor smoothing", printed("%.2f s", style.cursor_smoothing), 0, 0.3, 0.01, style.cursor_smoothing,
                    set([](Style& s, double v) { s.cursor_smoothing = v; }), ctx})),
        label(cls("check"),
              input(attr("type", "checkbox"), flag("checked", style.shadow), on_change([ctx](const Event& e) {
                        change_now(ctx, [on = e.checked](Project& p) { p.style.shadow = on; });
                    })),
              "Shadow"),
        check(ctx, "New zooms follow the pointer", style.follow_new_zooms,
              [](Style& s, bool on) { s.follow_new_zooms = on; }),
        div(cls("ring-choice"),
            check(ctx, "Click rings", style.click_rings, [](Style& s, bool on) { s.click_rings = on; }),
            input(attr("type", "color"), cls("swatch custom ring"), title("Ring colour…"),
                  attr("value", color_input_value(Color{style.ring_color})), on_input([ctx](const Event& e) {
                      if (e.value.size() == 7 && e.value[0] == '#')
                          edit(ctx, [&](Project& p) { p.style.ring_color = e.value; });
                  }),
                  on_change([ctx](const Event&) { commit(ctx); }))),
        check(ctx, "Hide the pointer when still", style.hide_still_pointer,
              [](Style& s, bool on) { s.hide_still_pointer = on; }),
        // On one row under its switch, so the style with every switch on still fits the window.
        when(style.hide_still_pointer,
             [&] {
                 return div(cls("one-row"),
                            slider({"After", printed("%.1f s", style.still_delay), 0.5, 5, 0.1, style.still_delay,
                                    set([](Style& s, double v) { s.still_delay = v; }), ctx}));
             }),
        p(cls("hint"), "Click a zoom on the timeline to edit it. Z adds one at the playhead; Space plays; ←/→ step."));
}

}  // namespace pellumo
