#pragma once
// The tray icon and its menu. An indicator is made even where no tray host runs; the program then carries on
// without a visible tray (the window and the shortcut still record).
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace pellumo {

struct TrayActions {
    std::function<void()> toggle_recording;  // the first item, whatever its text
    std::function<void()> show_window;       // "Show Pellumo"
    std::function<void()> quit;              // "Exit"
};

class Tray {
public:
    // `icon_folder` receives the icon as a PNG file, which is how indicators take their image.
    static std::unique_ptr<Tray> create(TrayActions actions, const std::string& icon_folder);
    ~Tray();
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    // The first item's text and enabled flag, and the text beside the icon (none: empty).
    void show(const std::string& item, bool enabled, const std::string& title);

    // Whether something shows the icon: a StatusNotifierWatcher on the session bus, or an X system tray (where
    // the indicator falls back to). Without either the icon is nowhere to be seen.
    bool host_present() const;

    struct Parts;

private:
    Tray() = default;
    std::unique_ptr<Parts> parts_;
};

}  // namespace pellumo
