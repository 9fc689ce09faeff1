#pragma once
// The tray icon and its menu. An indicator is made even where no tray host runs; the program then carries on
// without a visible tray (the window and the shortcut still record).
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <glib.h>

namespace pellumo {

struct TrayActions {
    // The first item, whatever its text. It gets when its menu opened, where the user began to stop; none when
    // that isn't known.
    std::function<void(std::optional<std::chrono::steady_clock::time_point> menu_opened)> toggle_recording;
    std::function<void()> pause;        // "Pause Recording" or "Resume Recording", shown while recording
    std::function<void()> show_window;  // "Show Pellumo"
    std::function<void()> quit;         // "Exit"
    // The check items "Microphone" and "Computer sound", with the box's new state.
    std::function<void(bool)> microphone, computer_sound;
};

class Tray {
public:
    // `icon_folder` receives the icons as PNG files, which is how indicators take their image.
    static std::unique_ptr<Tray> create(TrayActions actions, const std::string& icon_folder);
    ~Tray();
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    // The first item's text and enabled flag, the text beside the icon (none: empty), and whether the icon shows
    // that a recording runs: the one sign of it that every tray shows.
    void show(const std::string& item, bool enabled, const std::string& title, bool recording);
    // The second item's text; empty hides it.
    void show_pause(const std::string& item);
    // The two sound choices as checked; they can be changed only while `enabled` (not while recording).
    void show_sound_choices(bool microphone, bool computer_sound, bool enabled);

    // Whether something shows the icon: a StatusNotifierWatcher on the session bus, or an X system tray (where
    // the indicator falls back to). Without either the icon is nowhere to be seen.
    bool host_present() const;

    struct Parts;

private:
    Tray() = default;
    std::unique_ptr<Parts> parts_;
};

// Whether a call to the menu's object says that the tray host is about to show the menu: AboutToShow or an
// "opened" event for its root (alone or in a group). `body` is the call's parameters.
bool opens_tray_menu(std::string_view method, GVariant* body);

// A menu opened longer ago than this is not where the user began to stop: a host that told of one opening and
// never again must not cut minutes off a take.
inline constexpr std::chrono::seconds kMenuOpenLimit{30};

}  // namespace pellumo
