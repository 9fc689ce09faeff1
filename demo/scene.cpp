/*
 * Builds a GTK window on the X display with a title, a text field, three buttons and a status line
 * on a painted card, waits until it is mapped and painted, and reports each control's centre in
 * screen coordinates. use_scene then drives those spots through XTEST on its own xcb connection:
 * it glides the pointer, clicks and types like a person, and counts the clicks it made. Every wait
 * checks the stop flag at least every 10 ms, so a stop ends the sequence early. The Scene
 * destructor destroys the window and drains pending GTK events.
 */
#include "demo/scene.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <numbers>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace pellumo::demo {
using namespace std::chrono_literals;

// Shared by the draw and click handlers through a pointer to this struct. drawn turns true on the
// first background paint, and Scene::show waits for that.
struct Scene::Widgets {
    GtkWidget* window = nullptr;
    GtkWidget* card = nullptr;
    GtkWidget* entry = nullptr;
    GtkWidget* status = nullptr;
    GtkWidget *open = nullptr, *save = nullptr, *share = nullptr;
    bool drawn = false;
};

namespace {

// The title and status classes are attached by styled(); the rules apply to every widget on the
// default screen at application priority.
constexpr const char* kCss =
    "label.title { font-size: 26px; font-weight: bold; color: #1e1b4b; }"
    "label.status { font-size: 17px; color: #4338ca; }"
    "button { font-size: 18px; padding: 8px 26px; }"
    "entry { font-size: 18px; min-height: 40px; }";

// Traces four quarter arcs clockwise from the top-right corner, each centred r in from its corner,
// so the path joins them with straight edges. For example, w=100, h=60, r=22 gives straight edges
// of 56 and 16.
void rounded_rectangle(cairo_t* cr, double x, double y, double w, double h, double r) {
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -std::numbers::pi / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, std::numbers::pi / 2);
    cairo_arc(cr, x + r, y + h - r, r, std::numbers::pi / 2, std::numbers::pi);
    cairo_arc(cr, x + r, y + r, r, std::numbers::pi, 3 * std::numbers::pi / 2);
    cairo_close_path(cr);
}

// The window's own painting under its widgets: a soft gradient and a white card behind them.
gboolean draw_background(GtkWidget* window, cairo_t* cr, gpointer data) {
    auto* w = static_cast<Scene::Widgets*>(data);
    const double width = gtk_widget_get_allocated_width(window), height = gtk_widget_get_allocated_height(window);
    // The gradient runs diagonally from the top-left to the bottom-right corner of the window.
    cairo_pattern_t* sky = cairo_pattern_create_linear(0, 0, width, height);
    cairo_pattern_add_color_stop_rgb(sky, 0, 0.93, 0.95, 1.0);
    cairo_pattern_add_color_stop_rgb(sky, 1, 0.80, 0.84, 0.98);
    cairo_set_source(cr, sky);
    cairo_paint(cr);
    cairo_pattern_destroy(sky);

    GtkAllocation card;
    gtk_widget_get_allocation(w->card, &card);
    const double margin = 36;
    // The shadow is the card's rectangle shifted 4 right and 8 down and is filled first at 18%
    // opacity, so the white card covers all of it except the lower-right rim. For a card at
    // (300,200) sized 400×300, the white rectangle starts at (264,164) and is 472×372; the shadow
    // starts at (268,172).
    rounded_rectangle(cr, card.x - margin + 4, card.y - margin + 8, card.width + 2 * margin, card.height + 2 * margin,
                      22);
    cairo_set_source_rgba(cr, 0.12, 0.1, 0.3, 0.18);
    cairo_fill(cr);
    rounded_rectangle(cr, card.x - margin, card.y - margin, card.width + 2 * margin, card.height + 2 * margin, 22);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_fill(cr);
    // Scene::show waits for this flag as well as for the mapped state.
    w->drawn = true;
    return FALSE;  // the widgets draw themselves on top
}

// Tells the buttons apart only by their label: Open and Save have their own messages, and any
// other label gets the Share message. Save quotes the entry's current text.
void answer(GtkButton* button, gpointer data) {
    auto* w = static_cast<Scene::Widgets*>(data);
    const std::string_view label = gtk_button_get_label(button);
    std::string text;
    if (label == "Open")
        text = "Opened the file.";
    else if (label == "Save")
        text = "Saved “" + std::string(gtk_entry_get_text(GTK_ENTRY(w->entry))) + "”.";
    else
        text = "Shared with the team.";
    gtk_label_set_text(GTK_LABEL(w->status), text.c_str());
}

// Returns the widget so the call can sit inside a pack call.
GtkWidget* styled(GtkWidget* widget, const char* css_class) {
    gtk_style_context_add_class(gtk_widget_get_style_context(widget), css_class);
    return widget;
}

}  // namespace

Result<std::unique_ptr<Scene>> Scene::show(bool fill_screen) {
    std::unique_ptr<Scene> scene(new Scene);
    scene->widgets_ = std::make_unique<Widgets>();
    Widgets& w = *scene->widgets_;

    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, kCss, -1, nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // The screen keeps its own reference to the provider, so dropping ours leaves the styles in
    // force.
    g_object_unref(css);

    w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(w.window), "Pellumo demo");
    // Lets draw_background paint the whole window instead of the theme's background.
    gtk_widget_set_app_paintable(w.window, TRUE);
    // Filling the screen means an undecorated window covering monitor 0, so the recording shows
    // only the scene; otherwise the window is a centred 960×600.
    if (fill_screen) {
        GdkRectangle screen;
        gdk_monitor_get_geometry(gdk_display_get_monitor(gdk_display_get_default(), 0), &screen);
        gtk_window_set_decorated(GTK_WINDOW(w.window), FALSE);
        gtk_window_move(GTK_WINDOW(w.window), screen.x, screen.y);
        gtk_window_set_default_size(GTK_WINDOW(w.window), screen.width, screen.height);
    } else {
        gtk_window_set_default_size(GTK_WINDOW(w.window), 960, 600);
        gtk_window_set_position(GTK_WINDOW(w.window), GTK_WIN_POS_CENTER);
    }
    g_signal_connect(w.window, "draw", G_CALLBACK(draw_background), &w);

    // Centred both ways, so its allocation is the area that draw_background puts the white card
    // behind.
    w.card = gtk_box_new(GTK_ORIENTATION_VERTICAL, 22);
    gtk_widget_set_halign(w.card, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(w.card, GTK_ALIGN_CENTER);
    gtk_box_pack_start(GTK_BOX(w.card), styled(gtk_label_new("Notes for the team"), "title"), FALSE, FALSE, 0);
    w.entry = gtk_entry_new();
    gtk_entry_set_placeholder_text(GTK_ENTRY(w.entry), "Write a note");
    gtk_entry_set_width_chars(GTK_ENTRY(w.entry), 34);
    gtk_box_pack_start(GTK_BOX(w.card), w.entry, FALSE, FALSE, 0);
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 18);
    gtk_widget_set_halign(row, GTK_ALIGN_CENTER);
    // Each button's label is picked by which member the pointer b addresses.
    for (GtkWidget** b : {&w.open, &w.save, &w.share}) {
        *b = gtk_button_new_with_label(b == &w.open ? "Open" : b == &w.save ? "Save" : "Share");
        g_signal_connect(*b, "clicked", G_CALLBACK(answer), &w);
        gtk_box_pack_start(GTK_BOX(row), *b, FALSE, FALSE, 0);
    }
    gtk_box_pack_start(GTK_BOX(w.card), row, FALSE, FALSE, 0);
    w.status = styled(gtk_label_new("Nothing done yet."), "status");
    gtk_box_pack_start(GTK_BOX(w.card), w.status, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(w.window), w.card);
    gtk_widget_show_all(w.window);

    // Pumps GTK events every 10 ms until the window is both mapped and painted once. After 15 s it
    // returns a failure, and dropping the scene then destroys the window.
    const auto give_up = std::chrono::steady_clock::now() + 15s;
    while (!w.drawn || !gtk_widget_get_mapped(w.window)) {
        if (std::chrono::steady_clock::now() > give_up) return fail("The scene did not appear on the display");
        while (gtk_events_pending()) gtk_main_iteration();
        std::this_thread::sleep_for(10ms);
    }
    // Typing goes to the window that has the keyboard; with no window manager nobody else gives it.
    GdkWindow* gdk_window = gtk_widget_get_window(w.window);
    // Focus is set before the spots are measured and the events drained, so that keys sent through
    // XTEST reach the entry.
    gdk_window_focus(gdk_window, GDK_CURRENT_TIME);
    while (gtk_events_pending()) gtk_main_iteration();

    // Each spot is the widget's centre translated into window coordinates, plus the window's
    // origin on the root window. For example, origin (160,60) and Save centred at (480,300) in the
    // window give the spot (640,360).
    int origin_x = 0, origin_y = 0;
    gdk_window_get_origin(gdk_window, &origin_x, &origin_y);
    auto centre = [&](GtkWidget* widget) {
        int x = 0, y = 0;
        gtk_widget_translate_coordinates(widget, w.window, gtk_widget_get_allocated_width(widget) / 2,
                                         gtk_widget_get_allocated_height(widget) / 2, &x, &y);
        return SceneLayout::Spot{origin_x + x, origin_y + y};
    };
    scene->layout_ = {centre(w.open), centre(w.save), centre(w.share), centre(w.entry)};
    return scene;
}

// widgets_ is set by show before anything can fail, so the window is destroyed whenever it was
// created. Draining events afterwards lets GTK handle the destroy before returning.
Scene::~Scene() {
    if (widgets_ && widgets_->window) gtk_widget_destroy(widgets_->window);
    while (gtk_events_pending()) gtk_main_iteration();
}

namespace {

// Waits, in small steps so that a stop is heard; false when stopped.
bool rest(std::chrono::milliseconds d, const std::atomic<bool>& stop) {
    // Sleeps at most 10 ms at a time and never past the deadline; 35 ms passes as about 10, 10, 10
    // and 5. Stop is checked once more at the end, so a stop set during the last sleep still
    // yields false.
    const auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
        if (stop) return false;
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(10ms, until - std::chrono::steady_clock::now()));
    }
    return !stop;
}

// Looked up in the keyboard map like any other keysym and held down while an upper-case letter is
// typed.
constexpr xcb_keysym_t kShift = 0xffe1;

// A person's hands on the X server: the pointer and the keyboard, through XTEST.
class Hands {
public:
    // Opens its own connection to the display named by the environment and requires XTEST. It
    // copies the whole keyboard map once, so later key lookups need no round trip. On any failure,
    // h is dropped and its destructor disconnects.
    static Result<std::unique_ptr<Hands>> connect() {
        std::unique_ptr<Hands> h(new Hands);
        h->c_ = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(h->c_)) return fail("Can't connect to the X display");
        const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(h->c_, &xcb_test_id);
        if (!xtest || !xtest->present) return fail("The X server has no XTEST extension");
        const xcb_setup_t* setup = xcb_get_setup(h->c_);
        h->root_ = xcb_setup_roots_iterator(setup).data->root;
        h->min_keycode_ = setup->min_keycode;
        // With keycodes 8 to 255 this asks for 248 keycodes.
        const int count = setup->max_keycode - setup->min_keycode + 1;
        auto* map = xcb_get_keyboard_mapping_reply(
            h->c_, xcb_get_keyboard_mapping(h->c_, setup->min_keycode, std::uint8_t(count)), nullptr);
        if (!map) return fail("Can't read the keyboard map");
        h->per_keycode_ = map->keysyms_per_keycode;
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
        // A flat table holding per_keycode_ keysyms for each keycode, starting at min_keycode_.
        h->keysyms_.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(map));
        std::free(map);
        return h;
    }
    ~Hands() { xcb_disconnect(c_); }

    // Root-window coordinates, or (0,0) when the query gets no reply.
    std::pair<int, int> pointer() {
        auto* r = xcb_query_pointer_reply(c_, xcb_query_pointer(c_, root_), nullptr);
        std::pair<int, int> at{r ? r->root_x : 0, r ? r->root_y : 0};
        std::free(r);
        return at;
    }

    void move_to(int x, int y) {
        // A detail of 0 makes the motion absolute in root coordinates. Flushing sends it now
        // instead of leaving it in xcb's buffer.
        xcb_test_fake_input(c_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_, std::int16_t(x), std::int16_t(y), 0);
        xcb_flush(c_);
    }

    // Along a gentle curve, quick in the middle and slow at both ends, as a hand moves a mouse.
    bool glide_to(SceneLayout::Spot to, const std::atomic<bool>& stop) {
        // Takes 0.3 s plus 1 s per 1600 px, clamped to 0.9 s, at 60 steps a second; 800 px gives
        // 0.8 s and 48 steps. The bow pushes the pointer sideways by up to 8% of the distance at
        // mid-path and is zero at both ends, so the last step lands on the target.
        const auto [fx, fy] = pointer();
        const double dx = to.x - fx, dy = to.y - fy, distance = std::hypot(dx, dy);
        const double seconds = std::clamp(0.3 + distance / 1600, 0.3, 0.9);
        const int steps = std::max(1, int(seconds * 60));
        for (int i = 1; i <= steps; ++i) {
            const double u = double(i) / steps, e = u * u * (3 - 2 * u), bow = std::sin(std::numbers::pi * u) * 0.08;
            move_to(int(std::lround(fx + dx * e - dy * bow)), int(std::lround(fy + dy * e + dx * bow)));
            if (!rest(16ms, stop)) return false;
        }
        return true;
    }

    // The button is held long enough for any poller of the pointer to see it.
    bool click(const std::atomic<bool>& stop) {
        // The release is sent even when the hold is cut short by a stop, so the button is never
        // left down.
        button(XCB_BUTTON_PRESS);
        const bool held = rest(110ms, stop);
        button(XCB_BUTTON_RELEASE);
        return held;
    }

    // Upper-case letters are sent as the lower-case keysym with Shift held. This relies on
    // printable ASCII keysyms matching the character codes. A character with no keycode, or a
    // capital with no Shift key, is skipped without error. Keys are released before a stop returns
    // false.
    bool type(std::string_view text, const std::atomic<bool>& stop) {
        int beat = 0;
        for (char ch : text) {
            const bool upper = ch >= 'A' && ch <= 'Z';
            const xcb_keysym_t sym =
                upper ? xcb_keysym_t(ch - 'A' + 'a') : xcb_keysym_t(static_cast<unsigned char>(ch));
            const auto code = keycode(sym);
            const auto shift = keycode(kShift);
            if (!code || (upper && !shift)) continue;
            if (upper) key(*shift, true);
            key(*code, true);
            const bool held = rest(35ms, stop);
            key(*code, false);
            if (upper) key(*shift, false);
            // An uneven rhythm, as fingers have.
            if (!held || !rest(std::chrono::milliseconds(60 + (beat++ * 37) % 90), stop)) return false;
        }
        return true;
    }

private:
    Hands() = default;

    void button(std::uint8_t type) {
        // Button 1, with no window or position, so the press lands wherever the pointer is.
        xcb_test_fake_input(c_, type, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_flush(c_);
    }
    void key(xcb_keycode_t code, bool down) {
        xcb_test_fake_input(c_, down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_flush(c_);
    }
    std::optional<xcb_keycode_t> keycode(xcb_keysym_t sym) const {
        // Checks only the first keysym of each keycode, stepping by per_keycode_. With 7 per
        // keycode, a match at index 266 gives keycode min_keycode_ + 38. A zero stride ends the
        // loop at once instead of spinning.
        for (std::size_t i = 0; per_keycode_ && i < keysyms_.size(); i += per_keycode_)
            if (keysyms_[i] == sym) return xcb_keycode_t(min_keycode_ + i / per_keycode_);
        return std::nullopt;
    }

    xcb_connection_t* c_ = nullptr;
    xcb_window_t root_ = 0;
    xcb_keycode_t min_keycode_ = 0;
    std::size_t per_keycode_ = 0;
    std::vector<xcb_keysym_t> keysyms_;
};

}  // namespace

// Returns the number of clicks started, even when a stop cut the sequence short; the count rises
// before the press, so a click stopped mid-hold still counts. Only a failed connection is an
// error.
Result<int> use_scene(const SceneLayout& at, const std::atomic<bool>& stop) {
    auto hands = TRY(Hands::connect());
    int clicks = 0;
    auto click_on = [&](SceneLayout::Spot spot, std::chrono::milliseconds then) {
        if (!hands->glide_to(spot, stop)) return false;
        if (!rest(150ms, stop)) return false;
        ++clicks;
        return hands->click(stop) && rest(then, stop);
    };
    // A resting point 140 px right of the midpoint between field and share; a field at (640,300)
    // and share at (760,420) give (840,360).
    const SceneLayout::Spot between{(at.field.x + at.share.x) / 2 + 140, (at.field.y + at.share.y) / 2};
    // Each step's failure returns from this lambda alone, so every stop still reaches the return
    // of the count.
    [&] {
        if (!rest(400ms, stop) || !click_on(at.field, 300ms)) return;
        if (!hands->type("Hello from the Pellumo demo", stop) || !rest(500ms, stop)) return;
        if (!click_on(at.save, 1200ms)) return;
        if (!hands->glide_to(between, stop) || !rest(500ms, stop)) return;
        if (!click_on(at.share, 1200ms)) return;
        if (!click_on(at.open, 900ms)) return;
        hands->glide_to(between, stop);
    }();
    return clicks;
}

}  // namespace pellumo::demo
