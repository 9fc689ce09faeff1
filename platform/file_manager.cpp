#include "platform/file_manager.h"

#include <gio/gio.h>

namespace pellumo::platform {
namespace {

// A connection of its own, read from the environment each time, closed when done.
bool show_over_dbus(const std::filesystem::path& file) {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!address) return false;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    if (!bus) return false;

    gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
    bool shown = false;
    if (uri) {
        const gchar* uris[] = {uri, nullptr};
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
            "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (reply) {
            shown = true;
            g_variant_unref(reply);
        }
        g_free(uri);
    }
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return shown;
}

void open_folder(const std::filesystem::path& folder) {
    // Argument list, no shell; GLib reaps the child itself.
    std::string program = "xdg-open", target = folder.empty() ? "." : folder.string();
    gchar* argv[] = {program.data(), target.data(), nullptr};
    g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace

void show_in_file_manager(const std::filesystem::path& file) {
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(file, ec);
    if (ec) absolute = file;
    if (!show_over_dbus(absolute)) open_folder(absolute.parent_path());
}

}  // namespace pellumo::platform
