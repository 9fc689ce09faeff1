/*
 * Grabs Control+Shift with the key that types "2" on the X root window, once for each combination
 * with CapsLock and NumLock. A GDK filter on the root window turns matching presses into a single
 * call of the press callback for each physical press. for_session picks this grab or the portal
 * binding, following the screen backend. The returned shortcut owns the shared state, and the
 * filter reaches it by raw pointer.
 */
#include "app/shortcut.h"

#include <algorithm>
#include <vector>

#include "capture/screen_backend.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace pellumo {

namespace {

struct X {
    Display* display = nullptr;
    Window root = 0;
    KeyCode code = 0;
    unsigned num_lock = 0;  // the modifier bit NumLock sets on this server
    bool down = false;      // between a press and its release: held keys repeat presses
    std::function<void()> on_press;
    // The modifier sets actually grabbed, without duplicates, so the ungrab undoes exactly these.
    std::vector<unsigned> grabbed;
};

// Searches each of the eight modifier rows for NumLock's keycode; with no keycode or no row, the
// mask stays 0, and with several rows the highest bit wins.
unsigned num_lock_mask(Display* display) {
    unsigned mask = 0;
    const KeyCode num_lock = XKeysymToKeycode(display, XK_Num_Lock);
    XModifierKeymap* map = XGetModifierMapping(display);
    if (!map) return 0;
    for (int m = 0; m < 8; ++m)
        for (int k = 0; k < map->max_keypermod; ++k)
            if (num_lock && map->modifiermap[m * map->max_keypermod + k] == num_lock) mask = 1u << m;
    XFreeModifiermap(map);
    return mask;
}

GdkFilterReturn filter(GdkXEvent* native, GdkEvent*, gpointer data) {
    auto* x = static_cast<X*>(data);
    const XEvent* e = static_cast<const XEvent*>(native);
    if ((e->type != KeyPress && e->type != KeyRelease) || e->xkey.keycode != x->code) return GDK_FILTER_CONTINUE;
    // Ignoring CapsLock and NumLock lets a match succeed whatever their state: Control|Shift|Mod2
    // with NumLock on Mod2 gives Control|Shift.
    const unsigned mods = e->xkey.state & ~(LockMask | x->num_lock);
    // Checked before the modifiers, so a release after Control was let go still clears down.
    if (e->type == KeyRelease) {
        x->down = false;
        return GDK_FILTER_REMOVE;
    }
    if (mods != (ControlMask | ShiftMask)) return GDK_FILTER_CONTINUE;
    if (!x->down) {
        x->down = true;
        x->on_press();
    }
    return GDK_FILTER_REMOVE;
}

class X11Shortcut final : public GlobalShortcut {
public:
    explicit X11Shortcut(std::unique_ptr<X> x) : x_(std::move(x)) {}
    ~X11Shortcut() override;
    // Always the fixed text, since grab returns a shortcut only once the key is held.
    std::optional<std::string> trigger() const override { return kShortcutShown; }

private:
    std::unique_ptr<X> x_;
};

}  // namespace

std::unique_ptr<GlobalShortcut> GlobalShortcut::for_session(OnPress on_press, OnBound on_bound) {
    // A Wayland desktop lets no program grab keys; an X grab there would only see keys typed into X programs.
    if (choose_screen_backend().backend == ScreenBackend::Portal) return bind(std::move(on_press), std::move(on_bound));
    return grab(std::move(on_press));
}

std::unique_ptr<GlobalShortcut> GlobalShortcut::grab(OnPress on_press) {
    GdkDisplay* gdk_display = gdk_display_get_default();
    if (!gdk_display || !GDK_IS_X11_DISPLAY(gdk_display)) return nullptr;
    auto x = std::make_unique<X>();
    x->display = GDK_DISPLAY_XDISPLAY(gdk_display);
    x->root = DefaultRootWindow(x->display);
    x->code = XKeysymToKeycode(x->display, XK_2);
    if (!x->code) return nullptr;
    x->num_lock = num_lock_mask(x->display);
    x->on_press = std::move(on_press);
    // With repeats detectable, a held key sends presses without releases between them, so one press is one toggle.
    XkbSetDetectableAutoRepeat(x->display, True, nullptr);

    const unsigned base = ControlMask | ShiftMask;
    gdk_x11_display_error_trap_push(gdk_display);
    // With num_lock 0, the last two sets equal the first two, which the check below skips.
    for (unsigned extra : {0u, unsigned(LockMask), x->num_lock, LockMask | x->num_lock}) {
        const unsigned mods = base | extra;
        if (std::find(x->grabbed.begin(), x->grabbed.end(), mods) != x->grabbed.end()) continue;
        XGrabKey(x->display, x->code, mods, x->root, False, GrabModeAsync, GrabModeAsync);
        x->grabbed.push_back(mods);
    }
    // Waits until the server has handled every grab, so any refusal lands inside the error trap.
    XSync(x->display, False);
    if (gdk_x11_display_error_trap_pop(gdk_display) != 0) {
        // Someone else holds the key: undo whatever part of the grab did go through.
        gdk_x11_display_error_trap_push(gdk_display);
        for (unsigned mods : x->grabbed) XUngrabKey(x->display, x->code, mods, x->root);
        XSync(x->display, False);
        gdk_x11_display_error_trap_pop_ignored(gdk_display);
        return nullptr;
    }
    // x keeps its address when its unique_ptr moves into the shortcut, so this pointer stays
    // valid.
    gdk_window_add_filter(gdk_get_default_root_window(), &filter, x.get());

    return std::make_unique<X11Shortcut>(std::move(x));
}

X11Shortcut::~X11Shortcut() {
    // The filter goes first, so no event reaches x_ once the grabs start to go.
    gdk_window_remove_filter(gdk_get_default_root_window(), &filter, x_.get());
    GdkDisplay* gdk_display = gdk_display_get_default();
    gdk_x11_display_error_trap_push(gdk_display);
    for (unsigned mods : x_->grabbed) XUngrabKey(x_->display, x_->code, mods, x_->root);
    XSync(x_->display, False);
    gdk_x11_display_error_trap_pop_ignored(gdk_display);
}

}  // namespace pellumo
