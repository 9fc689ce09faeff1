/*
 * Edits a selected stretch of the recording: its playback speed, muting of fast sound, removal,
 * and splitting at the playhead. lane_view draws splits, speed stretches and the selection as
 * percentages of the project's duration. Each change goes through change_now, and removing or
 * finishing clears the shared selection.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "app/editor/panels.h"
#include "core/timeline.h"

namespace pellumo {

using namespace ui;

void split_at_playhead(const EditorState& st) {
    const double t = st.playhead.get();
    // The split goes at the playhead's time when pressed. add_split also gets the duration of the
    // take.
    change_now(st.ctx, [t](Project& p) { add_split(p.splits, t, p.duration); });
}

void remove_selection(const EditorState& st) {
    const auto picked = st.selection.get();
    // With nothing selected, nothing happens. The selection is cleared before the cut, so the
    // stretch panel closes.
    if (!picked) return;
    st.selection.set(std::nullopt);
    change_now(st.ctx, [s = *picked](Project& p) { cut_by_hand(p, s.first, s.second); });
}

namespace {

// The rate a stretch plays at now: the rate of a speed stretch that covers it whole, else 1.
float rate_of(const Project& p, Span s) {
    for (const Speed& sp : p.speeds)
        if (sp.start <= s.first + 1e-9 && s.second <= sp.end + 1e-9) return sp.rate;
    return 1;
}

std::string seconds_text(double t) {
    char buf[32];
    // Whole minutes, then seconds padded to five characters. For example, 75.5 gives "1:15.50" and
    // 5.2 gives "0:05.20".
    std::snprintf(buf, sizeof buf, "%d:%05.2f", int(t / 60), std::fmod(std::max(t, 0.0), 60.0));
    return buf;
}

}  // namespace

Node stretch_panel(const EditorState& st) {
    // Needs a selection; the panel dereferences it without a check.
    const Span s = *st.selection.get();
    const Project& project = st.ctx.project.get();
    const float now = rate_of(project, s);
    Nodes rates;
    // 1× comes first, then the four kSpeedRates. A button is "on" only when its rate exactly
    // equals the stretch's current rate.
    for (float rate : {1.0f, kSpeedRates[0], kSpeedRates[1], kSpeedRates[2], kSpeedRates[3]}) {
        char label[16];
        // 1.5 prints with one decimal ("1.5×") and the others print whole ("2×"). The label
        // doubles as the data-rate attribute.
        std::snprintf(label, sizeof label, rate == 1.5f ? "%.1f×" : "%.0f×", double(rate));
        rates.push_back(
            button(cls(rate == now ? "on" : ""), attr("data-rate", label), on_click([ctx = st.ctx, s, rate] {
                       change_now(ctx, [&](Project& p) { set_speed(p.speeds, s.first, s.second, rate, p.duration); });
                   }),
                   label));
    }
    return div(
        cls("stretch"), h2("Stretch"), p(cls("hint"), seconds_text(s.first) + " – " + seconds_text(s.second)),
        div(cls("field"), span("Speed"), div(cls("segmented"), std::move(rates))),
        // Above 2x speech can't be followed: silence is the usual choice, the sound sped up the other.
        label(cls("check"),
              input(attr("type", "checkbox"), flag("checked", project.mute_fast_sound),
                    on_change([ctx = st.ctx](const Event& e) {
                        change_now(ctx, [&](Project& p) { p.mute_fast_sound = e.checked; });
                    })),
              "Mute the sound above 2×"),
        div(cls("buttons"), button(cls("danger"), title("Delete"), on_click([st] { remove_selection(st); }), "Remove"),
            button(on_click([sel = st.selection] { sel.set(std::nullopt); }), "Done")));
}

Node lane_view(const EditContext& ctx, const std::optional<Span>& selection) {
    const Project& project = ctx.project.get();
    // The floor of 0.001 keeps the percentages finite for a project with zero duration.
    const double d = std::max(project.duration, 0.001);
    Nodes items;
    for (double t : project.splits) items.push_back(div(cls("split"), css("left", percent_of(t, d))));
    for (std::size_t i = 0; i < project.speeds.size(); ++i) {
        const Speed& sp = project.speeds[i];
        // Each speed stretch carries its index and bounds as attributes, with grips at both ends
        // for dragging its edges.
        items.push_back(div(cls("speed"), attr("data-index", std::to_string(i)),
                            attr("data-start", number_text(sp.start)), attr("data-end", number_text(sp.end)),
                            css("left", percent_of(sp.start, d)), css("width", percent_of(sp.end - sp.start, d)),
                            title("Played faster — drag its edges"), span(cls("grip start")),
                            printed(sp.rate == 1.5f ? "%.1f×" : "%.0f×", double(sp.rate)), span(cls("grip end"))));
    }
    if (selection)
        items.push_back(div(cls("selection"), css("left", percent_of(selection->first, d)),
                            css("width", percent_of(selection->second - selection->first, d))));
    return div(id("qx-lane"), cls("lane"), title("Drag to select a stretch; S splits at the playhead"),
               std::move(items));
}

}  // namespace pellumo
