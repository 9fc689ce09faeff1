#pragma once
// The UI layer's main loop on GLib: the default main context the GTK main loop runs.
#include "app/ui/ui.h"

namespace pellumo::ui {

class GtkLoop final : public Loop {
public:
    std::shared_ptr<void> every(std::chrono::milliseconds period, std::function<void()> tick) override;
    void post(std::function<void()> f) override;
};

}  // namespace pellumo::ui
