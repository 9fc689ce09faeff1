#include "app/tray.h"

#include <filesystem>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "app/icon.h"

namespace pellumo {

struct Tray::Parts {
    TrayActions actions;
    AppIndicator* indicator = nullptr;
    GtkWidget* menu = nullptr;
    GtkWidget* first = nullptr;
    std::string item, title;
    bool enabled = true;
    guint watch = 0;       // the StatusNotifierWatcher's name on the session bus
    bool watcher = false;  // it has an owner
};

namespace {

void activate(GtkMenuItem*, gpointer action) { (*static_cast<std::function<void()>*>(action))(); }

GtkWidget* menu_item(GtkWidget* menu, const char* label, std::function<void()>* action) {
    GtkWidget* item = gtk_menu_item_new_with_mnemonic(label);
    g_signal_connect(item, "activate", G_CALLBACK(activate), action);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    gtk_widget_show(item);
    return item;
}

bool x_system_tray() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
    return XGetSelectionOwner(x, XInternAtom(x, name.c_str(), False)) != None;
}

// The icon as a file the indicator can name; empty when it can't be made.
std::string write_icon(const std::string& folder) {
    const auto image = tray_icon();
    if (!image) return {};
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(image->pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, int(image->width),
                                                 int(image->height), int(image->width * 4), nullptr, nullptr);
    const std::string file = (std::filesystem::path(folder) / "pellumo-tray.png").string();
    const bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", nullptr, nullptr);
    g_object_unref(pixbuf);
    return saved ? file : std::string();
}

}  // namespace

std::unique_ptr<Tray> Tray::create(TrayActions actions, const std::string& icon_folder) {
    auto parts = std::make_unique<Parts>();
    parts->actions = std::move(actions);
    const std::string icon = write_icon(icon_folder);
    parts->indicator = app_indicator_new("pellumo", icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!parts->indicator) return nullptr;
    app_indicator_set_title(parts->indicator, "Pellumo");
    app_indicator_set_status(parts->indicator, APP_INDICATOR_STATUS_ACTIVE);

    parts->menu = gtk_menu_new();
    g_object_ref_sink(parts->menu);
    parts->first = menu_item(parts->menu, "Start Recording", &parts->actions.toggle_recording);
    menu_item(parts->menu, "Show Pellumo", &parts->actions.show_window);
    GtkWidget* separator = gtk_separator_menu_item_new();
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

    std::unique_ptr<Tray> tray(new Tray());
    tray->parts_ = std::move(parts);
    return tray;
}

Tray::~Tray() {
    if (!parts_) return;
    g_bus_unwatch_name(parts_->watch);
    app_indicator_set_status(parts_->indicator, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(parts_->indicator);
    g_object_unref(parts_->menu);
}

void Tray::show(const std::string& item, bool enabled, const std::string& title) {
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
}

bool Tray::host_present() const { return parts_->watcher || x_system_tray(); }

}  // namespace pellumo
