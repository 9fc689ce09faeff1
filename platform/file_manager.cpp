#include "platform/file_manager.h"

#include <memory>
#include <optional>
#include <string>

#include <gio/gio.h>

namespace pellumo::platform {
namespace {

namespace fs = std::filesystem;

void open_folder(const fs::path& folder) {
    // Argument list, no shell; GLib reaps the child itself.
    std::string program = "xdg-open", target = folder.empty() ? "." : folder.string();
    gchar* argv[] = {program.data(), target.data(), nullptr};
    g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr);
}

// The session bus as the environment names it, read afresh each time. GLib's own lookup may start a bus
// through dbus-launch and wait for it; a desktop without a bus has no file manager on it either.
std::optional<std::string> session_bus_address() {
    if (const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return address;
    if (const char* runtime = g_getenv("XDG_RUNTIME_DIR")) {
        const fs::path socket = fs::path(runtime) / "bus";
        std::error_code ec;
        if (fs::is_socket(socket, ec)) return "unix:path=" + socket.string();
    }
    return std::nullopt;
}

// One request, carried from the connection to the file manager's answer; a connection of its own, closed
// when done.
struct Request {
    std::string uri;
    fs::path folder;
    GDBusConnection* bus = nullptr;
    ~Request() {
        if (!bus) return;
        g_dbus_connection_close(bus, nullptr, nullptr, nullptr);
        g_object_unref(bus);
    }
};

void answered(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Request> request(static_cast<Request*>(data));
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
    if (reply)
        g_variant_unref(reply);
    else
        open_folder(request->folder);
}

void connected(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Request> request(static_cast<Request*>(data));
    request->bus = g_dbus_connection_new_for_address_finish(result, nullptr);
    if (!request->bus) {
        open_folder(request->folder);
        return;
    }
    const gchar* uris[] = {request->uri.c_str(), nullptr};
    // A file manager that is started on demand may take a while; the default timeout leaves it that time.
    GDBusConnection* bus = request->bus;
    g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                           "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &answered, request.release());
}

}  // namespace

void show_in_file_manager(const fs::path& file) {
    std::error_code ec;
    fs::path absolute = fs::absolute(file, ec);
    if (ec) absolute = file;
    const auto address = session_bus_address();
    gchar* uri = g_filename_to_uri(absolute.c_str(), nullptr, nullptr);
    if (!address || !uri) {
        g_free(uri);
        open_folder(absolute.parent_path());
        return;
    }
    auto* request = new Request{uri, absolute.parent_path()};
    g_free(uri);
    g_dbus_connection_new_for_address(address->c_str(),
                                      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                      nullptr, nullptr, &connected, request);
}

}  // namespace pellumo::platform
