/*
 * Helpers for clients of the desktop portal. They build the handle token and the Request object
 * path a call will be answered on, subscribe to that path's Response signal, and unpack the
 * signal's code and results. call_error sorts a failed call into no portal, a late answer or the
 * portal's own failure. run_until turns a GLib context until a flag is set or a timer fires.
 */
#include "platform/portal.h"

#include <unistd.h>

#include <atomic>

namespace pellumo::platform::portal {

std::string take_message(GError* error) {
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return text;
}

std::string new_token() {
    // The atomic counter gives each call, from any thread, a number no other call gets; the
    // process id goes before it.
    static std::atomic<unsigned> next{0};
    return "pellumo" + std::to_string(::getpid()) + "_" + std::to_string(next.fetch_add(1));
}

std::string sender_name(GDBusConnection* bus) {
    std::string name = g_dbus_connection_get_unique_name(bus);
    if (!name.empty() && name[0] == ':') name.erase(0, 1);
    for (char& c : name)
        if (c == '.') c = '_';
    return name;
}

std::string request_path(const std::string& sender, const std::string& token) {
    return std::string(kDesktopPath) + "/request/" + sender + "/" + token;
}

guint watch_response(GDBusConnection* bus, const std::string& path, GDBusSignalCallback callback, gpointer data,
                     GDestroyNotify free_data) {
    return g_dbus_connection_signal_subscribe(bus, kDesktop, kRequest, "Response", path.c_str(), nullptr,
                                              G_DBUS_SIGNAL_FLAGS_NONE, callback, data, free_data);
}

std::optional<Response> read_response(GVariant* params) {
    // g_variant_get needs params to have exactly this type, so anything else is turned away first.
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(ua{sv})"))) return std::nullopt;
    Response r;
    // @a{sv} hands back results as a reference the caller must unref.
    g_variant_get(params, "(u@a{sv})", &r.code, &r.results);
    return r;
}

std::optional<std::string> reason(GVariant* results) {
    // The names are tried in this order, and the first non-empty text wins.
    for (const char* key : {"error", "reason", "message"}) {
        const gchar* text = nullptr;
        if (results && g_variant_lookup(results, key, "&s", &text) && text && *text) return std::string(text);
    }
    return std::nullopt;
}

void tell(GDBusConnection* bus, const char* interface, const std::string& path, const char* method) {
    // NO_AUTO_START and no callback: nothing is started for this call, and no reply is awaited.
    g_dbus_connection_call(bus, kDesktop, path.c_str(), interface, method, nullptr, nullptr,
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
}

Error late(const std::string& step) { return Error("The desktop did not answer in time (" + step + ")"); }

Error call_error(GError* error, const char* method, const char* no_portal) {
    // The error is classified before take_message frees it; after that only its text remains.
    const bool absent = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
                        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE) ||
                        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT);
    const bool timed_out = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
    std::string text = take_message(error);
    if (absent) return Error(text).context(no_portal);
    if (timed_out) return late(method);
    return Error(text).context(std::string("The desktop's portal failed (") + method + ")");
}

bool run_until(GMainContext* context, std::chrono::milliseconds limit, const bool& done) {
    bool out_of_time = false;
    // The timer sets out_of_time on the context being run, which wakes the blocking iteration
    // below.
    GSource* timer = g_timeout_source_new(guint(limit.count()));
    g_source_set_callback(
        timer,
        [](gpointer data) {
            *static_cast<bool*>(data) = true;
            return gboolean(G_SOURCE_REMOVE);
        },
        &out_of_time, nullptr);
    g_source_attach(timer, context);
    while (!done && !out_of_time) g_main_context_iteration(context, true);
    // Destroyed before returning, so the timer can't later write to out_of_time, a local that is
    // gone by then.
    g_source_destroy(timer);
    g_source_unref(timer);
    return done;
}

}  // namespace pellumo::platform::portal
