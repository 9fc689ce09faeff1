// A ScreenCast backend of the desktop portal (org.freedesktop.impl.portal.ScreenCast) for tests,
// started behind the real xdg-desktop-portal. The headless sway rig's backend offers no cursor
// metadata, so the recorder's pointer and clicks can't be reached through it; this one offers
// it, shares without asking a monitor drawn by our own PipeWire source, and attaches the pointer
// as cursor metadata.
//
//   pellumo_test_screencast_backend BUS_NAME WIDTH HEIGHT
//
// Lines on its input: "pointer X Y" puts the pointer there (answered "moved"). It ends with its
// input.
#include <gio/gio.h>
#include <glib-unix.h>
#include <spa/param/video/raw.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "testing/picture_source.h"

namespace {

constexpr const char* kObject = "/org/freedesktop/portal/desktop";
// kMonitor is the only source type offered, and Start reports it as each stream's source_type as
// well.
constexpr std::uint32_t kMonitor = 1, kCursorModes = 1 | 2 | 4;  // hidden, embedded, metadata

// main registers interfaces[0] as the ScreenCast object and CreateSession registers interfaces[1]
// for each session, so the two interfaces must stay in this order.
constexpr const char* kXml = R"(<node>
  <interface name="org.freedesktop.impl.portal.ScreenCast">
    <method name="CreateSession">
      <arg type="o" name="handle" direction="in"/><arg type="o" name="session_handle" direction="in"/>
      <arg type="s" name="app_id" direction="in"/><arg type="a{sv}" name="options" direction="in"/>
      <arg type="u" name="response" direction="out"/><arg type="a{sv}" name="results" direction="out"/>
    </method>
    <method name="SelectSources">
      <arg type="o" name="handle" direction="in"/><arg type="o" name="session_handle" direction="in"/>
      <arg type="s" name="app_id" direction="in"/><arg type="a{sv}" name="options" direction="in"/>
      <arg type="u" name="response" direction="out"/><arg type="a{sv}" name="results" direction="out"/>
    </method>
    <method name="Start">
      <arg type="o" name="handle" direction="in"/><arg type="o" name="session_handle" direction="in"/>
      <arg type="s" name="app_id" direction="in"/><arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="u" name="response" direction="out"/><arg type="a{sv}" name="results" direction="out"/>
    </method>
    <property name="AvailableSourceTypes" type="u" access="read"/>
    <property name="AvailableCursorModes" type="u" access="read"/>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.impl.portal.Session">
    <method name="Close"/>
    <signal name="Closed"/>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)";

// State shared by the D-Bus handlers and the input watch, all handed &b from main: width and
// height come from the arguments and become the stream's size in Start, and line keeps an
// unfinished input line between reads.
struct Backend {
    GDBusConnection* bus = nullptr;
    GDBusNodeInfo* info = nullptr;
    GMainLoop* loop = nullptr;
    std::unique_ptr<pellumo::testing::PictureSource> source;
    std::uint32_t width = 0, height = 0;
    std::int32_t x = 0, y = 0;
    std::string line;
};

// Builds a reply with a response code and an empty results dictionary; the code uses 0 for success
// and 2 for failure, as portal responses do.
GVariant* empty_results(std::uint32_t response) {
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    return g_variant_new("(ua{sv})", response, &results);
}

// The Session interface declares only Close, so every call on a session object is treated as
// Close; id points at the registration number that CreateSession stored.
void on_session_call(GDBusConnection* bus, const char*, const char*, const char*, const char*, GVariant*,
                     GDBusMethodInvocation* call, gpointer id) {
    // Close: the session's object goes (which frees its id).
    g_dbus_connection_unregister_object(bus, *static_cast<guint*>(id));
    // Close has no outputs, so the reply carries no value.
    g_dbus_method_invocation_return_value(call, nullptr);
}

// Serves the properties of both interfaces: version is 1 on a session object and 4 on the
// ScreenCast object, and names it does not know get no value.
GVariant* on_get(GDBusConnection*, const char*, const char*, const char* interface, const char* name, GError**,
                 gpointer) {
    if (g_str_equal(name, "version"))
        return g_variant_new_uint32(g_str_equal(interface, "org.freedesktop.impl.portal.Session") ? 1 : 4);
    if (g_str_equal(name, "AvailableSourceTypes")) return g_variant_new_uint32(kMonitor);
    if (g_str_equal(name, "AvailableCursorModes")) return g_variant_new_uint32(kCursorModes);
    return nullptr;
}

void on_call(GDBusConnection* bus, const char*, const char*, const char*, const char* method, GVariant* args,
             GDBusMethodInvocation* call, gpointer data) {
    auto* b = static_cast<Backend*>(data);
    const char* session = nullptr;
    // All three methods take the session handle as their second argument; "&o" borrows the string
    // from args, so it is valid only during this call.
    g_variant_get_child(args, 1, "&o", &session);
    if (g_str_equal(method, "CreateSession")) {
        static const GDBusInterfaceVTable session_vtable = {on_session_call, on_get, nullptr, {}};
        // The registration number is known only after registering, so a heap slot is registered as
        // user data and filled in afterwards; the free function deletes it once Close unregisters
        // the object.
        auto* id = new guint(0);
        const guint got = g_dbus_connection_register_object(
            bus, session, b->info->interfaces[1], &session_vtable, id,
            [](gpointer p) { delete static_cast<guint*>(p); }, nullptr);
        if (got) *id = got;
        // The reply is 2 when the session object could not be registered at that handle.
        g_dbus_method_invocation_return_value(call, empty_results(got ? 0 : 2));
    } else if (g_str_equal(method, "SelectSources")) {
        // No choice is kept, because Start always shares the one monitor.
        g_dbus_method_invocation_return_value(call, empty_results(0));
    } else {  // Start: the one monitor, without asking
        GVariantBuilder props;
        g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&props, "{sv}", "position", g_variant_new("(ii)", 0, 0));
        g_variant_builder_add(&props, "{sv}", "size", g_variant_new("(ii)", int(b->width), int(b->height)));
        g_variant_builder_add(&props, "{sv}", "source_type", g_variant_new_uint32(kMonitor));
        GVariantBuilder streams;
        g_variant_builder_init(&streams, G_VARIANT_TYPE("a(ua{sv})"));
        // Each stream pairs the PipeWire node of our picture source with its properties: position
        // 0,0 and the size given on the command line.
        g_variant_builder_add(&streams, "(ua{sv})", b->source->node(), &props);
        GVariantBuilder results;
        g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&results, "{sv}", "streams", g_variant_builder_end(&streams));
        // 0u keeps the vararg an unsigned 32-bit value to match the "u" in the format.
        g_dbus_method_invocation_return_value(call, g_variant_new("(ua{sv})", 0u, &results));
    }
}

gboolean on_input(gint fd, GIOCondition, gpointer data) {
    auto* b = static_cast<Backend*>(data);
    char chunk[256];
    // Reads at most 256 bytes, which may end in the middle of a line.
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    // End of input or a read error stops the main loop, and so ends the program.
    if (n <= 0) {
        g_main_loop_quit(b->loop);
        return G_SOURCE_REMOVE;
    }
    b->line.append(chunk, std::size_t(n));
    // Each complete line is handled and then erased along with its newline; the unfinished rest
    // waits for the next read. For example, "pointer 10 2" followed later by "0\n" becomes
    // "pointer 10 20" and moves the pointer to (10, 20).
    for (std::size_t end; (end = b->line.find('\n')) != std::string::npos; b->line.erase(0, end + 1)) {
        int x = 0, y = 0;
        if (std::sscanf(b->line.c_str(), "pointer %d %d", &x, &y) == 2) {
            b->source->move_pointer(x, y, 0, 0);
            // Answered only after the move has reached the source, so a test can wait for "moved";
            // lines that do not parse are dropped without an answer.
            std::printf("moved\n");
            std::fflush(stdout);
        }
    }
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
    // A wrong argument count exits with 2; atoi turns a width or height that is not a number into
    // 0.
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s BUS_NAME WIDTH HEIGHT\n", argv[0]);
        return 2;
    }
    Backend b;
    b.width = std::uint32_t(std::atoi(argv[2]));
    b.height = std::uint32_t(std::atoi(argv[3]));
    // The shared monitor is a BGRx picture of the given size, filled with the given four-byte
    // pixel.
    b.source = std::make_unique<pellumo::testing::PictureSource>(SPA_VIDEO_FORMAT_BGRx, b.width, b.height,
                                                                 std::array<std::uint8_t, 4>{0x40, 0x80, 0xc0, 0});
    GError* error = nullptr;
    b.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!b.bus) {
        std::fprintf(stderr, "no session bus: %s\n", error->message);
        return 1;
    }
    b.info = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable = {on_call, on_get, nullptr, {}};
    // b stays alive in main for as long as the loop runs, so its address is used as the object's
    // user data.
    if (!g_dbus_connection_register_object(b.bus, kObject, b.info->interfaces[0], &vtable, &b, nullptr, &error)) {
        std::fprintf(stderr, "can't serve the screen cast: %s\n", error->message);
        return 1;
    }
    b.loop = g_main_loop_new(nullptr, false);
    // File descriptor 0 is standard input, where the test writes its pointer lines.
    g_unix_fd_add(0, G_IO_IN, on_input, &b);
    // The name last: whoever waits for it finds everything served.
    g_bus_own_name_on_connection(b.bus, argv[1], G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr, nullptr, nullptr);
    // Runs until on_input sees the end of input.
    g_main_loop_run(b.loop);
    return 0;
}
