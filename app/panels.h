#pragma once
// The editor's inspector panels and the blocks of its timeline. They own no state: they render from the project
// and the selection and change the project through `edit` and `commit`.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "app/editor.h"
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

ui::Node style_panel(const EditContext& ctx);
ui::Node zoom_panel(ui::Ui& ui, const EditContext& ctx, std::size_t index,
                    const ui::Cell<std::optional<std::size_t>>& selected_zoom);
ui::Node pause_panel();
ui::Node export_panel();

// The zoom blocks, then the cut blocks (only while pause removal is on).
ui::Nodes timeline_blocks(const EditContext& ctx, const ui::Cell<std::optional<std::size_t>>& selected_zoom);

}  // namespace pellumo
