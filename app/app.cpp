#include "app/app.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>

#include <gtk/gtk.h>

#include "app/assets/assets.h"
#include "app/clipboard.h"
#include "app/countdown.h"
#include "app/editor/panels.h"
#include "app/icon.h"
#include "app/shell.h"
#include "app/shortcut.h"
#include "app/tray.h"
#include "app/ui/gtk_loop.h"
#include "app/ui/webview.h"
#include "platform/folders.h"

namespace pellumo {

namespace {

constexpr const char* kName = "Pellumo";

// The webview's storage and the tray's icon file: "Pellumo" in the user's data folder, else in the current one.
std::filesystem::path data_folder() {
    const auto base = platform::user_data_folder();
    return base ? *base / kName : std::filesystem::path(kName);
}

bool has_render_node() {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec))
        if (entry.path().filename().string().starts_with("renderD")) return true;
    return false;
}

void set_window_icon(GtkWindow* window) {
    auto icon = window_icon();
    if (!icon) return;  // no icon rather than no window
    auto* pixels = new std::vector<std::uint8_t>(std::move(icon->pixels));
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
        pixels->data(), GDK_COLORSPACE_RGB, TRUE, 8, int(icon->width), int(icon->height), int(icon->width * 4),
        [](guchar*, gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, pixels);
    gtk_window_set_icon(window, pixbuf);
    g_object_unref(pixbuf);
}

// Where the window stood when it stepped aside for a recording: a window manager would place it anew.
struct WindowPlace {
    int x = 0, y = 0, width = 0, height = 0;
};

// Kept with the window itself, so that every way of showing it again finds it.
std::optional<WindowPlace>& place_of(GtkWindow* window) {
    constexpr const char* kKey = "pellumo-place";
    auto* place = static_cast<std::optional<WindowPlace>*>(g_object_get_data(G_OBJECT(window), kKey));
    if (!place) {
        place = new std::optional<WindowPlace>();
        g_object_set_data_full(G_OBJECT(window), kKey, place,
                               [](gpointer p) { delete static_cast<std::optional<WindowPlace>*>(p); });
    }
    return *place;
}

void hide_main_window(GtkWindow* window) {
    auto& place = place_of(window);
    if (gtk_widget_get_visible(GTK_WIDGET(window))) {
        WindowPlace p;
        gtk_window_get_position(window, &p.x, &p.y);
        gtk_window_get_size(window, &p.width, &p.height);
        place = p;
    }
    gtk_widget_hide(GTK_WIDGET(window));
    // Gone from the screen before the caller goes on to record it (a resume follows at once).
    gdk_display_sync(gtk_widget_get_display(GTK_WIDGET(window)));
}

void show_main_window(GtkWindow* window) {
    auto& place = place_of(window);
    // Asked for before the window maps, the place is the one the window manager gives it.
    if (place && !gtk_widget_get_visible(GTK_WIDGET(window))) {
        gtk_window_move(window, place->x, place->y);
        gtk_window_resize(window, place->width, place->height);
    }
    place.reset();
    gtk_widget_show(GTK_WIDGET(window));
    GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window));
    const bool minimized = native && (gdk_window_get_state(native) & GDK_WINDOW_STATE_ICONIFIED);
    if (gtk_widget_get_visible(GTK_WIDGET(window)) && !minimized && !gtk_window_is_active(window))
        gtk_window_present(window);
}

// The window's close button: with a tray to come back from, the window steps aside and the program goes on
// recording from the tray and the shortcut; without one nothing could bring the window back, so the program ends.
gboolean close_window(GtkWidget* window, GdkEvent*, gpointer shell) {
    auto* s = static_cast<Shell*>(shell);
    if (s->tray && s->tray->host_present())
        gtk_widget_hide(window);
    else
        quit_app(*s);
    return TRUE;
}

gboolean run_watch_events(gpointer shell) {
    watch_events(*static_cast<Shell*>(shell));
    return G_SOURCE_CONTINUE;
}

// Everything the root view sets up on its first render, in this order.
std::shared_ptr<Shell> start_shell(ui::Ui& ui, GtkWindow* window, const std::filesystem::path& folder, bool& no_tray) {
    auto shell = std::make_shared<Shell>();
    Shell* s = shell.get();

    const CaptureThread capture = spawn_capture_thread();
    shell->commands = capture.commands;
    shell->events = capture.events;

    shell->tray = Tray::create({.toggle_recording = [s](auto menu_opened) { toggle_recording(*s, menu_opened); },
                                .pause = [s] { toggle_pause(*s); },
                                .show_window = [window] { show_main_window(window); },
                                .quit = [s] { quit_app(*s); },
                                .microphone =
                                    [s](bool on) {
                                        RecordSettings next = s->state.record_settings.get();
                                        next.microphone = on;
                                        choose_sound(*s, next);
                                    },
                                .computer_sound =
                                    [s](bool on) {
                                        RecordSettings next = s->state.record_settings.get();
                                        next.computer_sound = on;
                                        choose_sound(*s, next);
                                    }},
                               (folder / "icons").string());
    shell->quit = [] { gtk_main_quit(); };
    // The program is not run without its tray.
    if (!shell->tray) no_tray = true;

    // X11 can't leave one window out of a screen grab, so ours steps aside while a recording runs.
    shell->hide_window = [window] { hide_main_window(window); };
    shell->show_window = [window] { show_main_window(window); };
    shell->overlay = std::make_unique<CountdownOverlay>([s] { cancel_countdown(*s); });

    shell->settings_path = settings_file();
    shell->state = make_app_state(ui, shell->settings_path ? load_settings(*shell->settings_path) : LoadedSettings{});
    // Without a sound server there is nothing to choose from; the default microphone is then asked for at the start.
    if (auto microphones = list_microphones()) shell->state.microphones.set(std::move(*microphones));
    if (shell->tray) refresh_tray(*shell->tray, shell->state.rec_state.get());

    const guint timer = g_timeout_add(100, &run_watch_events, s);
    shell->watcher = std::shared_ptr<void>(nullptr, [timer](void*) { g_source_remove(timer); });

    // The portal's answer comes later; meanwhile the hint tells of the tray.
    shell->shortcut = GlobalShortcut::for_session(
        [s] { toggle_recording(*s); },
        [s](Result<std::string> trigger) {
            s->state.shortcut.set(trigger ? std::optional(std::move(*trigger)) : std::nullopt);
        });
    if (shell->shortcut) shell->state.shortcut.set(shell->shortcut->trigger());

    // The reference keeps the window an object to disconnect from, even once an automation session destroyed it.
    const gulong close = g_signal_connect(window, "delete-event", G_CALLBACK(&close_window), s);
    g_object_ref(window);
    shell->close_hook = std::shared_ptr<void>(nullptr, [window, close](void*) {
        g_signal_handler_disconnect(window, close);
        g_object_unref(window);
    });
    return shell;
}

// One copy at a time, by its name on the session bus: a second start asks the running copy to show its window
// and ends. None when this start was such a second one.
constexpr const char* kApplicationId = "org.pellumo.Pellumo";

std::optional<GApplication*> claim_single_copy(bool automation) {
    GApplication* app = g_application_new(kApplicationId, G_APPLICATION_DEFAULT_FLAGS);
    // Without a session bus the registration still succeeds, as a copy of its own.
    if (!g_application_register(app, nullptr, nullptr) || !g_application_get_is_remote(app)) return app;
    // A test's driver needs the process it started, so a run under automation never hands over.
    if (automation) {
        g_object_unref(app);
        return nullptr;
    }
    g_application_activate(app);
    if (GDBusConnection* bus = g_application_get_dbus_connection(app))
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    g_object_unref(app);
    return std::nullopt;
}

}  // namespace

int run_app(const AppOptions& options) {
    // WebKit's DMA-BUF renderer paints nothing on a display without a GPU render node (a virtual machine, a
    // virtual X server); its shared-memory renderer works everywhere.
    if (!has_render_node()) g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
    // The web process's media threads come and go with every take opened, and glibc keeps a heap for each thread
    // that ever allocated, with what it held: with two heaps the web process stops growing after the first takes
    // instead of tens of megabytes later. Only the processes started from here on read it (this one's heap is set up).
    g_setenv("MALLOC_ARENA_MAX", "2", FALSE);
    g_set_prgname("pellumo");
    g_set_application_name(kName);
    const auto single = claim_single_copy(options.allow_automation);
    if (!single) return 0;
    const std::unique_ptr<GApplication, decltype(&g_object_unref)> application(*single, &g_object_unref);
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "pellumo: no display to open the window on\n");
        return 1;
    }
    const std::filesystem::path folder = data_folder();
    set_copy_file(copy_file_to_clipboard);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), kName);
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 820);
    set_window_icon(GTK_WINDOW(window));
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    ui::WebView web({
        .application_name = kName,
        .data_folder = folder,
        .allow_automation = options.allow_automation,
        .head = "<script>" + std::string(assets::morphdom_js) + "</script><script>" + std::string(assets::page_js) +
                "</script>",
    });
    gtk_container_add(GTK_CONTAINER(window), web.widget());
    // An automation session ends by closing the view; the window goes with it, and so does the program.
    g_signal_connect_swapped(web.widget(), "close", G_CALLBACK(gtk_widget_destroy), window);

    ui::Ui* ui_ptr = nullptr;
    auto ui = std::make_unique<ui::Ui>(
        [&ui_ptr] {
            g_idle_add(
                [](gpointer u) {
                    static_cast<ui::Ui*>(u)->render();
                    return gboolean(G_SOURCE_REMOVE);
                },
                ui_ptr);
        },
        web, std::make_shared<ui::GtkLoop>());
    ui_ptr = ui.get();
    web.on_event([&ui](std::string_view address, const ui::Event& e) { ui->dispatch(address, e); });
    // A page whose process ended comes back with everything it showed.
    web.on_page_reloaded([&ui] { ui->page_reloaded(); });

    GtkWindow* gtk_window = GTK_WINDOW(window);
    bool no_tray = false;
    ui->set_root([&ui, gtk_window, &folder, &no_tray] {
        auto shell = ui->hold<Shell>("root", [&] { return start_shell(*ui, gtk_window, folder, no_tray); });
        return root_view(*ui, *shell);
    });
    ui->render();
    if (no_tray) {
        std::fprintf(stderr, "pellumo: the tray icon could not be made\n");
        return 1;
    }
    if (application)
        g_signal_connect_swapped(application.get(), "activate", G_CALLBACK(+[](GtkWindow* w) { show_main_window(w); }),
                                 gtk_window);
    gtk_widget_show_all(window);
    gtk_main();

    ui.reset();
    return 0;
}

}  // namespace pellumo
