#pragma once
// The demo's scene: a small window of our own drawn with GTK and cairo (three buttons, a text
// field and a line that answers them), and a person's hands that use it through the X server's
// test extension: pointer moves, clicks and typing.
#include <atomic>
#include <memory>

#include "base/error.h"

namespace pellumo::demo {

// Centres of the things the hands use, in pixels of the X screen.
struct SceneLayout {
    struct Spot {
        int x = 0, y = 0;
    };
    Spot open, save, share, field;
};

// Shows the scene and returns once it is on screen; GTK must be initialised. Dropping it closes it.
class Scene {
public:
    // fill_screen: the window covers the whole screen (a display of our own); else it is centred.
    static Result<std::unique_ptr<Scene>> show(bool fill_screen);
    ~Scene();
    const SceneLayout& layout() const { return layout_; }

    struct Widgets;

private:
    Scene() = default;
    std::unique_ptr<Widgets> widgets_;
    SceneLayout layout_;
};

// Plays the person's part until it is done or `stop` is set: moves to the field and types into it,
// clicks the buttons, wanders a little. Returns the number of clicks made.
Result<int> use_scene(const SceneLayout& layout, const std::atomic<bool>& stop);

}  // namespace pellumo::demo
