#pragma once
// The desktop program: the main window with the page, the tray, the global shortcut and the root view.

namespace pellumo {

struct AppOptions {
    // Lets WebKitWebDriver take over the window's view: for the program's own tests.
    bool allow_automation = false;
};

// Runs until the window is closed or "Exit" is chosen in the tray; returns the process exit code.
int run_app(const AppOptions& options);

}  // namespace pellumo
