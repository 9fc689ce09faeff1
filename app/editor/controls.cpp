/*
 * Builds the editor's range slider and the number texts its panels show; the slider passes each
 * value it parses to `on_input` while it moves and commits its edit context on release, so a whole
 * drag is one undo step.
 */
#include "app/editor/panels.h"

#include <charconv>
#include <cstdio>

namespace pellumo {

using namespace ui;

std::string printed(const char* format, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, v);
    return buf;
}

// For example, 25 of 200 gives "12.5%".
std::string percent_of(double v, double whole) { return number_text(v / whole * 100) + "%"; }

Node slider(Slider s) {
    return label(cls("field"), span(cls("row"), span(s.label), span(cls("value"), s.value_text)),
                 input(attr("type", "range"), attr("min", number_text(s.min)), attr("max", number_text(s.max)),
                       attr("step", number_text(s.step)), attr("value", number_text(s.value)),
                       on_input([on_input = s.on_input](const Event& e) {
                           double v = 0;
                           const char* end = e.value.data() + e.value.size();
                           const auto r = std::from_chars(e.value.data(), end, v);
                           // Text that is empty or isn't wholly a number is dropped, so `on_input`
                           // only gets parsed values.
                           if (r.ec != std::errc() || r.ptr != end) return;
                           on_input(v);
                       }),
                       on_change([ctx = s.context](const Event&) { commit(ctx); })));
}

}  // namespace pellumo
