/*
 * Shows the countdown's square in a window of its own and lets Escape cancel it. The constructor
 * builds the window once, and Parts holds what the draw handler, key handler and X event filter
 * share through its pointer. The first show after a hide places the window and, on X11, grabs
 * Escape on the root window; hide drops the grab and waits until the square is off the screen.
 * countdown_place works out where the square goes, and run_countdown drives GTK's loop itself for
 * callers that have no loop of their own.
 */
#include "app/countdown.h"

#include "capture/screen_backend.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace pellumo {

namespace {

constexpr int kSide = 220;  // the square, in the desktop's pixels

// Splits 0xRRGGBB into cairo's 0–1 channels; e.g. kCountdownBackground 0x1a1a2e gives 26/255,
// 26/255 and 46/255.
void set_source(cairo_t* cr, unsigned rgb, double alpha) {
    cairo_set_source_rgba(cr, ((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0, (rgb & 0xff) / 255.0, alpha);
}

}  // namespace

// Held by unique_ptr so its address stays fixed while the signal handlers and root-window filter
// keep pointers to it.
struct CountdownOverlay::Parts {
    GtkWidget* window = nullptr;
    int number = 0;
    bool translucent = false;  // a compositor blends the square's corners and shade
    std::function<void()> on_escape;
    // X11: Escape grabbed on the root window while the square shows.
    Display* display = nullptr;
    KeyCode escape = 0;
    bool grabbed = false;
};

namespace {

gboolean draw(GtkWidget* widget, cairo_t* cr, gpointer data) {
    const auto* p = static_cast<const CountdownOverlay::Parts*>(data);
    const double w = gtk_widget_get_allocated_width(widget), h = gtk_widget_get_allocated_height(widget);
    // SOURCE replaces pixels, alpha included, so the corners outside the rounded square stay fully
    // transparent.
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    if (p->translucent) {
        cairo_set_source_rgba(cr, 0, 0, 0, 0);
        cairo_paint(cr);
        const double r = 28;
        cairo_new_sub_path(cr);
        // Four quarter-circles of radius 28, clockwise from the top-right, whose joins give the
        // square's straight sides.
        cairo_arc(cr, w - r, r, r, -G_PI / 2, 0);
        cairo_arc(cr, w - r, h - r, r, 0, G_PI / 2);
        cairo_arc(cr, r, h - r, r, G_PI / 2, G_PI);
        cairo_arc(cr, r, r, r, G_PI, 3 * G_PI / 2);
        cairo_close_path(cr);
        set_source(cr, kCountdownBackground, 0.85);
        cairo_fill(cr);
    } else {
        set_source(cr, kCountdownBackground, 1);
        cairo_paint(cr);
    }
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    const std::string text = std::to_string(p->number);
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    // With the 220-pixel side the number is set at 132 pixels.
    cairo_set_font_size(cr, h * 0.6);
    cairo_text_extents_t e;
    cairo_text_extents(cr, text.c_str(), &e);
    // Subtracting the bearings centres the ink itself, not the text's origin, in the square.
    cairo_move_to(cr, (w - e.width) / 2 - e.x_bearing, (h - e.height) / 2 - e.y_bearing);
    set_source(cr, kCountdownNumber, 1);
    cairo_show_text(cr, text.c_str());
    return TRUE;
}

GdkFilterReturn escape_filter(GdkXEvent* native, GdkEvent*, gpointer data) {
    auto* p = static_cast<CountdownOverlay::Parts*>(data);
    const XEvent* e = static_cast<const XEvent*>(native);
    // Any event other than an Escape press or release is left for GDK to handle as usual.
    if ((e->type != KeyPress && e->type != KeyRelease) || e->xkey.keycode != p->escape) return GDK_FILTER_CONTINUE;
    // GDK lets a filter be taken away while it runs, as the answer's hide does.
    if (e->type == KeyPress && p->on_escape) p->on_escape();
    // The release is swallowed as well as the press; only the press cancels.
    return GDK_FILTER_REMOVE;
}

// Used where the overlay is an ordinary window that takes the keyboard itself; returning FALSE for
// other keys lets them go on.
gboolean key_pressed(GtkWidget*, GdkEventKey* event, gpointer data) {
    auto* p = static_cast<CountdownOverlay::Parts*>(data);
    if (event->keyval != GDK_KEY_Escape) return FALSE;
    if (p->on_escape) p->on_escape();
    return TRUE;
}

// While the square shows, Escape reaches it from whichever window has the keyboard. Another program holding the
// key leaves it without: the window's Cancel and a second toggle still cancel.
void grab_escape(CountdownOverlay::Parts& p) {
    // Skipped when not on X11, when the keyboard has no Escape keycode, or when the grab is
    // already held.
    if (!p.display || !p.escape || p.grabbed) return;
    GdkDisplay* gdk_display = gdk_display_get_default();
    gdk_x11_display_error_trap_push(gdk_display);
    // XGrabKey reports a failure such as another client's grab only later; the XSync brings that
    // error into the trap so the pop below sees it.
    XGrabKey(p.display, p.escape, AnyModifier, DefaultRootWindow(p.display), False, GrabModeAsync, GrabModeAsync);
    XSync(p.display, False);
    if (gdk_x11_display_error_trap_pop(gdk_display) != 0) return;
    p.grabbed = true;
    // The filter goes on only when the grab succeeded, so ungrab_escape's check of grabbed covers
    // both the grab and the filter.
    gdk_window_add_filter(gdk_get_default_root_window(), &escape_filter, &p);
}

void ungrab_escape(CountdownOverlay::Parts& p) {
    if (!p.grabbed) return;
    p.grabbed = false;
    gdk_window_remove_filter(gdk_get_default_root_window(), &escape_filter, &p);
    GdkDisplay* gdk_display = gdk_display_get_default();
    gdk_x11_display_error_trap_push(gdk_display);
    XUngrabKey(p.display, p.escape, AnyModifier, DefaultRootWindow(p.display));
    XSync(p.display, False);
    // Errors from releasing the grab are dropped.
    gdk_x11_display_error_trap_pop_ignored(gdk_display);
}

}  // namespace

CountdownOverlay::CountdownOverlay(std::function<void()> on_escape) : p_(std::make_unique<Parts>()) {
    p_->on_escape = std::move(on_escape);
    GdkDisplay* gdk_display = gdk_display_get_default();
    const bool x11 = gdk_display && GDK_IS_X11_DISPLAY(gdk_display);
    // On X11 a pop-up is placed where asked, above the other windows, and never handed the focus; elsewhere the
    // desktop places a window of its own, which then takes Escape itself.
    GtkWidget* window = gtk_window_new(x11 ? GTK_WINDOW_POPUP : GTK_WINDOW_TOPLEVEL);
    p_->window = window;
    gtk_window_set_title(GTK_WINDOW(window), "Pellumo countdown");
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), TRUE);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(window), TRUE);
    gtk_window_set_focus_on_map(GTK_WINDOW(window), FALSE);
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    gtk_widget_set_size_request(window, kSide, kSide);
    gtk_widget_set_app_paintable(window, TRUE);
    // The RGBA visual is used only under a compositor; otherwise draw paints a plain opaque
    // square.
    if (GdkScreen* screen = gtk_widget_get_screen(window); screen && gdk_screen_is_composited(screen))
        if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) {
            gtk_widget_set_visual(window, rgba);
            p_->translucent = true;
        }
    g_signal_connect(window, "draw", G_CALLBACK(&draw), p_.get());
    g_signal_connect(window, "key-press-event", G_CALLBACK(&key_pressed), p_.get());
    // Clicks go through to what is below.
    cairo_region_t* none = cairo_region_create();
    // An empty input region, so the window takes no clicks.
    gtk_widget_input_shape_combine_region(window, none);
    cairo_region_destroy(none);
    if (x11) {
        p_->display = GDK_DISPLAY_XDISPLAY(gdk_display);
        // XKeysymToKeycode gives 0 when no key carries Escape, and grab_escape then does nothing.
        p_->escape = XKeysymToKeycode(p_->display, XK_Escape);
    }
}

CountdownOverlay::~CountdownOverlay() {
    // The grab and filter go first, so the filter is never left pointing at Parts once it is
    // destroyed.
    ungrab_escape(*p_);
    gtk_widget_destroy(p_->window);
}

void CountdownOverlay::show(int number, std::optional<MonitorRect> over) {
    p_->number = number;
    GtkWindow* window = GTK_WINDOW(p_->window);
    // Placing and grabbing happen only on the first show after a hide; later calls just change the
    // number and redraw.
    if (!gtk_widget_get_visible(p_->window)) {
        GdkDisplay* display = gtk_widget_get_display(p_->window);
        int x = 0, y = 0;
        gdk_device_get_position(gdk_seat_get_pointer(gdk_display_get_default_seat(display)), nullptr, &x, &y);
        GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y);
        GdkRectangle area{};
        if (monitor) gdk_monitor_get_geometry(monitor, &area);
        if (over) {
            // GTK places windows in its own pixels, which a scaled desktop makes larger than the screen's.
            const int scale = std::max(1, monitor ? gdk_monitor_get_scale_factor(monitor) : 1);
            // e.g. over {1920, 0, 1920, 1080} at scale 2 becomes {960, 0, 960, 540}, and the
            // square then moves to (1330, 160).
            area = {over->left / scale, over->top / scale, int(over->width) / scale, int(over->height) / scale};
        }
        gtk_window_move(window, area.x + (area.width - kSide) / 2, area.y + (area.height - kSide) / 2);
        gtk_widget_show(p_->window);
        // Grabbed once the window is up, so the grab only lasts while the square shows.
        grab_escape(*p_);
    }
    gtk_widget_queue_draw(p_->window);
}

void CountdownOverlay::hide() {
    // Released before the visibility check, so hide always drops the grab, even when the window is
    // already hidden.
    ungrab_escape(*p_);
    if (!gtk_widget_get_visible(p_->window)) return;
    gtk_widget_hide(p_->window);
    gdk_display_sync(gtk_widget_get_display(p_->window));
}

bool CountdownOverlay::shown() const { return gtk_widget_get_visible(p_->window); }

std::optional<MonitorRect> countdown_place(const RecordSource& source) {
    // With the portal the desktop chooses the source later, so there is no place to give yet.
    if (choose_screen_backend().backend == ScreenBackend::Portal) return std::nullopt;
    auto screen = open_x11_screen();
    if (!screen) return std::nullopt;
    // A window's recorded area is in its own coordinates; the square needs the desktop's.
    if (source.kind == RecordSource::Kind::Window) {
        // An id missing from the current window list gives no place.
        for (const WindowChoice& w : (*screen)->windows())
            if (w.id == source.window) return w.rect;
        return std::nullopt;
    }
    auto area = (*screen)->recorded_area(source);
    if (!area) return std::nullopt;
    return *area;
}

CountdownEnd run_countdown(int seconds, std::optional<MonitorRect> over, const std::function<bool()>& cancelled) {
    if (!gtk_init_check(nullptr, nullptr)) return CountdownEnd::NoDisplay;
    bool escaped = false;
    CountdownOverlay overlay([&escaped] { escaped = true; });
    const auto start = std::chrono::steady_clock::now();
    // Each deadline counts from the start, not from the last wake-up, so delays do not add up;
    // with 3 seconds the numbers 3, 2 and 1 end at 1 s, 2 s and 3 s after the start.
    for (int left = seconds; left > 0 && !escaped; --left) {
        overlay.show(left, over);
        const auto next = start + std::chrono::seconds(seconds - left + 1);
        while (!escaped && std::chrono::steady_clock::now() < next) {
            // Runs every pending GTK event without blocking, so the square is drawn and the Escape
            // callback can set escaped.
            while (g_main_context_iteration(nullptr, FALSE)) {}
            if (cancelled && cancelled()) escaped = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // Runs on every path out of the loop, so the square is off the screen before the function
    // returns.
    overlay.hide();
    return escaped ? CountdownEnd::Cancelled : CountdownEnd::Done;
}

}  // namespace pellumo
