#pragma once
// What the editor's panels share: the slider, the one-step change, and the texts of numbers.
#include <functional>
#include <string>
#include <utility>

#include "app/editor/editor.h"
#include "app/ui/html.h"

namespace pellumo {

struct Slider {
    std::string label;
    std::string value_text;
    double min = 0, max = 1, step = 0.01;
    double value = 0;
    std::function<void(double)> on_input;  // each new value while the control moves
    EditContext context;                   // committed when the control is released
};
ui::Node slider(Slider s);

// A discrete action: one change, one undo step, saved at once.
template <class Change>
void change_now(const EditContext& ctx, Change change) {
    edit(ctx, std::move(change));
    commit(ctx);
}

// `v` through a printf format, for the values the panels show.
std::string printed(const char* format, double v);
// `v` as a CSS percentage of `whole`.
std::string percent_of(double v, double whole);

}  // namespace pellumo
