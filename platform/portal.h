#pragma once
// What the clients of the desktop portal (org.freedesktop.portal.Desktop) share. A request's answer comes as a
// Response signal on an object path the client names itself, from its unique bus name and a handle token of its
// own, so the signal is watched before the request is made. The screen cast waits for its answers; the global
// shortcut is answered on its main loop.
#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"

namespace pellumo::platform::portal {

inline constexpr const char* kDesktop = "org.freedesktop.portal.Desktop";
inline constexpr const char* kDesktopPath = "/org/freedesktop/portal/desktop";
inline constexpr const char* kRequest = "org.freedesktop.portal.Request";
inline constexpr const char* kSession = "org.freedesktop.portal.Session";

// The error's message ("unknown error" for none), freeing it.
std::string take_message(GError* error);

// A handle token no other request of this process uses.
std::string new_token();

// The connection's unique name as request paths spell it: ":1.42" gives "1_42".
std::string sender_name(GDBusConnection* bus);

// The Request object that answers a call made with `token`.
std::string request_path(const std::string& sender, const std::string& token);

// Watches the Response signal of the request at `path`; the callback reads it with read_response.
guint watch_response(GDBusConnection* bus, const std::string& path, GDBusSignalCallback callback, gpointer data,
                     GDestroyNotify free_data);

// A Response signal's code (0 granted, 1 cancelled by the user, 2 ended by the desktop) and results, which the
// caller unrefs; nothing when the signal is not a Response.
struct Response {
    std::uint32_t code = 2;
    GVariant* results = nullptr;
};
std::optional<Response> read_response(GVariant* params);

// Why the desktop ended a request, where it says: the portal defines no field for it, so a text under one of the
// usual names is taken as its reason.
std::optional<std::string> reason(GVariant* results);

// A call whose answer nobody waits for: closing what is no longer wanted must not hang on a desktop that is busy
// with it.
void tell(GDBusConnection* bus, const char* interface, const std::string& path, const char* method);

// "The desktop did not answer in time (CreateSession)".
Error late(const std::string& step);

// The error of a failed call to the portal's `method`, freeing it: `no_portal` ("The desktop offers no screen cast
// portal") where the desktop has no such portal, a late answer as `late` says it, else the portal's own words.
Error call_error(GError* error, const char* method, const char* no_portal);

// Runs `context` until `done` or the time limit; false when the time ran out.
bool run_until(GMainContext* context, std::chrono::milliseconds limit, const bool& done);

}  // namespace pellumo::platform::portal
