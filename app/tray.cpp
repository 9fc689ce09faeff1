#include "app/tray.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "app/icon.h"

namespace pellumo {

namespace {

using Clock = std::chrono::steady_clock;

// When the menu last opened, in nanoseconds of the steady clock (0: never). Written by the session bus's own thread
// for a tray host's menu, and by the UI thread for the menu of our own that an X system tray shows.
using OpenedAt = std::atomic<std::int64_t>;

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

}  // namespace

struct Tray::Parts {
    TrayActions actions;
    AppIndicator* indicator = nullptr;
    GtkWidget* menu = nullptr;
    GtkWidget* first = nullptr;
    GtkWidget* pause = nullptr;
    std::string pause_item;
    GtkWidget* microphone = nullptr;
    GtkWidget* computer_sound = nullptr;
    std::function<void()> microphone_action, computer_sound_action;
    bool showing_choices = false;  // the boxes are being set from the state, not by the user
    std::function<void()> first_action;
    std::string item, title;
    bool enabled = true;
    bool recording = false;
    std::string icon, recording_icon;  // files; empty when they couldn't be made
    guint watch = 0;                   // the StatusNotifierWatcher's name on the session bus
    bool watcher = false;              // it has an owner
    std::shared_ptr<OpenedAt> opened = std::make_shared<OpenedAt>(0);
    GDBusConnection* bus = nullptr;  // where a tray host asks for the menu
    guint filter = 0;

    // Where the user began to stop: the menu's last opening, if it is recent enough to be the one just used.
    std::optional<Clock::time_point> menu_opened() const {
        const std::int64_t at = opened->load();
        if (at == 0) return std::nullopt;
        const Clock::time_point t{std::chrono::nanoseconds(at)};
        if (Clock::now() - t > kMenuOpenLimit) return std::nullopt;
        return t;
    }
};

namespace {

void activate(GtkMenuItem*, gpointer action) { (*static_cast<std::function<void()>*>(action))(); }

GtkWidget* append_item(GtkWidget* menu, GtkWidget* item, const char* signal, std::function<void()>* action) {
    g_signal_connect(item, signal, G_CALLBACK(activate), action);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    gtk_widget_show(item);
    return item;
}

GtkWidget* menu_item(GtkWidget* menu, const char* label, std::function<void()>* action) {
    return append_item(menu, gtk_menu_item_new_with_mnemonic(label), "activate", action);
}

GtkWidget* check_item(GtkWidget* menu, const char* label, std::function<void()>* action) {
    return append_item(menu, gtk_check_menu_item_new_with_mnemonic(label), "toggled", action);
}

bool x_system_tray() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
    return XGetSelectionOwner(x, XInternAtom(x, name.c_str(), False)) != None;
}

// An icon as a file the indicator can name; empty when it can't be made.
std::string write_icon(const std::optional<RgbaImage>& image, const std::string& folder, const char* name) {
    if (!image) return {};
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(image->pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, int(image->width),
                                                 int(image->height), int(image->width * 4), nullptr, nullptr);
    const std::string file = (std::filesystem::path(folder) / name).string();
    const bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", nullptr, nullptr);
    g_object_unref(pixbuf);
    return saved ? file : std::string();
}

// Sees every call a tray host makes on the session bus, on the bus's own thread, and passes each on unchanged.
GDBusMessage* watch_menu_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
    const char* member = g_dbus_message_get_member(message);
    if (incoming && member && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL &&
        g_strcmp0(g_dbus_message_get_interface(message), "com.canonical.dbusmenu") == 0 &&
        opens_tray_menu(member, g_dbus_message_get_body(message)))
        (*static_cast<std::shared_ptr<OpenedAt>*>(data))->store(now_ns());
    return message;
}

bool is_root_opening(GVariant* event) {
    gint32 id = -1;
    const gchar* name = nullptr;
    g_variant_get_child(event, 0, "i", &id);
    g_variant_get_child(event, 1, "&s", &name);
    return id == 0 && name && std::strcmp(name, "opened") == 0;
}

}  // namespace

bool opens_tray_menu(std::string_view method, GVariant* body) {
    if (!body) return false;
    if (method == "AboutToShow" && g_variant_is_of_type(body, G_VARIANT_TYPE("(i)"))) {
        gint32 id = -1;
        g_variant_get(body, "(i)", &id);
        return id == 0;
    }
    if (method == "AboutToShowGroup" && g_variant_is_of_type(body, G_VARIANT_TYPE("(ai)"))) {
        GVariant* ids = g_variant_get_child_value(body, 0);
        gsize n = 0;
        const auto* id = static_cast<const gint32*>(g_variant_get_fixed_array(ids, &n, sizeof(gint32)));
        const bool root = std::find(id, id + n, 0) != id + n;
        g_variant_unref(ids);
        return root;
    }
    if (method == "Event" && g_variant_is_of_type(body, G_VARIANT_TYPE("(isvu)"))) return is_root_opening(body);
    if (method == "EventGroup" && g_variant_is_of_type(body, G_VARIANT_TYPE("(a(isvu))"))) {
        GVariant* events = g_variant_get_child_value(body, 0);
        bool root = false;
        for (gsize i = 0, n = g_variant_n_children(events); i < n && !root; ++i) {
            GVariant* event = g_variant_get_child_value(events, i);
            root = is_root_opening(event);
            g_variant_unref(event);
        }
        g_variant_unref(events);
        return root;
    }
    return false;
}

std::unique_ptr<Tray> Tray::create(TrayActions actions, const std::string& icon_folder) {
    auto parts = std::make_unique<Parts>();
    parts->actions = std::move(actions);
    parts->icon = write_icon(tray_icon(), icon_folder, "pellumo-tray.png");
    parts->recording_icon = write_icon(recording_tray_icon(), icon_folder, "pellumo-tray-recording.png");
    parts->indicator = app_indicator_new("pellumo", parts->icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!parts->indicator) return nullptr;
    app_indicator_set_title(parts->indicator, "Pellumo");
    app_indicator_set_status(parts->indicator, APP_INDICATOR_STATUS_ACTIVE);

    parts->menu = gtk_menu_new();
    g_object_ref_sink(parts->menu);
    // An X system tray shows this very menu; a tray host shows its own copy and says so over the bus. The menu is
    // mapped each time it pops up ("show" comes once, when the indicator takes the menu).
    g_signal_connect_swapped(parts->menu, "map", G_CALLBACK(+[](OpenedAt* at) { at->store(now_ns()); }),
                             parts->opened.get());
    parts->first_action = [p = parts.get()] { p->actions.toggle_recording(p->menu_opened()); };
    parts->first = menu_item(parts->menu, "Start Recording", &parts->first_action);
    parts->pause = menu_item(parts->menu, "Pause Recording", &parts->actions.pause);
    gtk_widget_hide(parts->pause);
    menu_item(parts->menu, "Show Pellumo", &parts->actions.show_window);
    GtkWidget* separator = gtk_separator_menu_item_new();
    gtk_menu_shell_append(GTK_MENU_SHELL(parts->menu), separator);
    gtk_widget_show(separator);
    // The same choices as under the window's record button.
    const auto chosen = [p = parts.get()](GtkWidget** item, std::function<void(bool)>* action) {
        return [p, item, action] {
            if (!p->showing_choices && *action) (*action)(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(*item)));
        };
    };
    parts->microphone_action = chosen(&parts->microphone, &parts->actions.microphone);
    parts->computer_sound_action = chosen(&parts->computer_sound, &parts->actions.computer_sound);
    parts->microphone = check_item(parts->menu, "Microphone", &parts->microphone_action);
    parts->computer_sound = check_item(parts->menu, "Computer sound", &parts->computer_sound_action);
    separator = gtk_separator_menu_item_new();
    gtk_menu_shell_append(GTK_MENU_SHELL(parts->menu), separator);
    gtk_widget_show(separator);
    menu_item(parts->menu, "_Exit", &parts->actions.quit);
    app_indicator_set_menu(parts->indicator, GTK_MENU(parts->menu));

    // Followed as it comes and goes, so that asking costs nothing and never waits on the bus.
    parts->watch = g_bus_watch_name(
        G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer p) { static_cast<Parts*>(p)->watcher = true; },
        [](GDBusConnection*, const gchar*, gpointer p) { static_cast<Parts*>(p)->watcher = false; }, parts.get(),
        nullptr);
    parts->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (parts->bus)
        parts->filter =
            g_dbus_connection_add_filter(parts->bus, &watch_menu_calls, new std::shared_ptr<OpenedAt>(parts->opened),
                                         [](gpointer data) { delete static_cast<std::shared_ptr<OpenedAt>*>(data); });

    std::unique_ptr<Tray> tray(new Tray());
    tray->parts_ = std::move(parts);
    return tray;
}

Tray::~Tray() {
    if (!parts_) return;
    g_bus_unwatch_name(parts_->watch);
    if (parts_->bus) {
        g_dbus_connection_remove_filter(parts_->bus, parts_->filter);
        g_object_unref(parts_->bus);
    }
    app_indicator_set_status(parts_->indicator, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(parts_->indicator);
    g_object_unref(parts_->menu);
}

void Tray::show(const std::string& item, bool enabled, const std::string& title, bool recording) {
    auto& p = *parts_;
    // Unchanged parts are not sent again: the menu goes over the session bus on every change.
    if (item != p.item) {
        gtk_menu_item_set_label(GTK_MENU_ITEM(p.first), item.c_str());
        p.item = item;
    }
    if (enabled != p.enabled) {
        gtk_widget_set_sensitive(p.first, enabled);
        p.enabled = enabled;
    }
    if (title != p.title) {
        app_indicator_set_label(p.indicator, title.c_str(), "● 00:00");
        p.title = title;
    }
    // Not every tray shows the title, and an X system tray shows no text at all: the icon itself changes.
    if (recording != p.recording && !p.recording_icon.empty()) {
        if (recording)
            app_indicator_set_icon_full(p.indicator, p.recording_icon.c_str(), "Pellumo is recording");
        else
            app_indicator_set_icon_full(p.indicator, p.icon.c_str(), "Pellumo");
        p.recording = recording;
    }
}

void Tray::show_pause(const std::string& item) {
    auto& p = *parts_;
    if (item == p.pause_item) return;
    if (!item.empty()) gtk_menu_item_set_label(GTK_MENU_ITEM(p.pause), item.c_str());
    gtk_widget_set_visible(p.pause, !item.empty());
    p.pause_item = item;
}

void Tray::show_sound_choices(bool microphone, bool computer_sound, bool enabled) {
    auto& p = *parts_;
    p.showing_choices = true;
    for (auto [item, on] : {std::pair(p.microphone, microphone), std::pair(p.computer_sound, computer_sound)}) {
        // Unchanged parts are not sent again: the menu goes over the session bus on every change.
        if (gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item)) != on)
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), on);
        if (gtk_widget_get_sensitive(item) != enabled) gtk_widget_set_sensitive(item, enabled);
    }
    p.showing_choices = false;
}

bool Tray::host_present() const { return parts_->watcher || x_system_tray(); }

}  // namespace pellumo
