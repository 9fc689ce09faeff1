#pragma once
// The global shortcut Ctrl+Shift+2: a grab of the "2" key with Control and Shift on the X root window, so the
// press reaches us from any application. The key is matched by its keycode, not by the shifted symbol it types.
#include <functional>
#include <memory>

namespace pellumo {

class GlobalShortcut {
public:
    // Nothing when the key can't be grabbed (another program holds it, or the display is not X11).
    static std::unique_ptr<GlobalShortcut> grab(std::function<void()> on_press);
    ~GlobalShortcut();
    GlobalShortcut(const GlobalShortcut&) = delete;
    GlobalShortcut& operator=(const GlobalShortcut&) = delete;

    struct X;  // the grab on the display

private:
    GlobalShortcut() = default;
    std::unique_ptr<X> x_;
};

}  // namespace pellumo
