// The ScreenCast portal over D-Bus with GIO, through the portal helper of platform/portal.h; the wait for an
// answer runs a main context of our own, on the calling thread, until the answer or the time limit.
#include "capture/wayland/portal.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "core/events.h"
#include "platform/portal.h"

namespace pellumo {
namespace {

using namespace platform::portal;

// The interface named both in method calls and in the Properties.Get calls.
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
// Values sent as the SelectSources "types" bitmask and as its "persist_mode".
constexpr std::uint32_t kMonitorSource = 1;
constexpr std::uint32_t kPersistUntilRevoked = 2;

// Owns one reference. A null Variant never reaches the deleter, so Variant(nullptr) unrefs
// nothing.
struct VariantUnref {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// Only the first line counts. A file that is missing or unreadable, or whose first line is empty,
// gives nothing.
std::optional<std::string> read_token(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string token;
    if (!in || !std::getline(in, token) || token.empty()) return std::nullopt;
    return token;
}

}  // namespace

struct PortalSession::Bus {
    // Each Bus has a context of its own. The waits below iterate only this context, so sources on
    // the default context do not run during them.
    GMainContext* context = g_main_context_new();
    GDBusConnection* connection = nullptr;
    std::string sender;  // our unique name as request paths spell it: ":1.42" gives "1_42"

    ~Bus() {
        if (connection) {
            // The connection is closed and released before the context it was made under.
            g_dbus_connection_close_sync(connection, nullptr, nullptr);
            g_object_unref(connection);
        }
        g_main_context_unref(context);
    }

    // A bus connection of our own, so that the session lives exactly as long as we hold it. A bus that takes the
    // connection but never answers is given up after `limit`.
    static Result<std::unique_ptr<Bus>> connect(std::chrono::milliseconds limit) {
        auto bus = std::make_unique<Bus>();
        GError* error = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!address) return fail("There is no session bus: " + take_message(error));
        // Lives on this stack frame; the completion callback writes into it through the user-data
        // pointer.
        struct Connecting {
            GDBusConnection* connection = nullptr;
            GError* error = nullptr;
            bool done = false;
        } connecting;
        GCancellable* cancel = g_cancellable_new();
        // Making bus->context the thread default makes the completion callback dispatch there,
        // where run_until iterates.
        g_main_context_push_thread_default(bus->context);
        g_dbus_connection_new_for_address(
            address,
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, cancel,
            [](GObject*, GAsyncResult* result, gpointer data) {
                auto* c = static_cast<Connecting*>(data);
                c->connection = g_dbus_connection_new_for_address_finish(result, &c->error);
                c->done = true;
            },
            &connecting);
        // answered is false when the limit passed before the callback set done.
        const bool answered = run_until(bus->context, limit, connecting.done);
        if (!answered) {
            // The cancelled connection still reports, promptly; `connecting` must outlive that.
            g_cancellable_cancel(cancel);
            while (!connecting.done) g_main_context_iteration(bus->context, true);
        }
        // Pops the context pushed above, on both the answered path and the timed-out path.
        g_main_context_pop_thread_default(bus->context);
        g_object_unref(cancel);
        g_free(address);
        // On a timeout, any connection that arrived during the cancel drain is discarded below.
        bus->connection = answered ? connecting.connection : nullptr;
        if (!answered) {
            if (connecting.connection) g_object_unref(connecting.connection);
            if (connecting.error) g_error_free(connecting.error);
            return fail("The session bus did not answer in time");
        }
        if (!bus->connection) return fail("Can't connect to the session bus: " + take_message(connecting.error));
        // Keeps a lost session bus from ending the whole process.
        g_dbus_connection_set_exit_on_close(bus->connection, false);
        // Kept in order to predict the object path of each request's answer.
        bus->sender = sender_name(bus->connection);
        return bus;
    }

    Result<Variant> call(const char* interface, const char* path, const char* method, GVariant* params,
                         const GVariantType* reply, std::chrono::milliseconds limit, GUnixFDList** fds = nullptr) {
        GError* error = nullptr;
        GVariant* result = g_dbus_connection_call_with_unix_fd_list_sync(
            connection, kDesktop, path, interface, method, params, reply, G_DBUS_CALL_FLAGS_NONE, int(limit.count()),
            nullptr, fds, nullptr, &error);
        if (!result) return fail(call_error(error, method, "The desktop offers no screen cast portal"));
        return Variant(result);
    }

    // Properties.Get wraps the value in (v). It is unwrapped and accepted only as a uint32,
    // otherwise an error is returned.
    Result<std::uint32_t> property(const char* name, std::chrono::milliseconds limit) {
        Variant v = TRY(call("org.freedesktop.DBus.Properties", kDesktopPath, "Get",
                             g_variant_new("(ss)", kScreenCast, name), G_VARIANT_TYPE("(v)"), limit));
        Variant inner(nullptr);
        GVariant* raw = nullptr;
        g_variant_get(v.get(), "(v)", &raw);
        // inner takes the reference that g_variant_get hands out for "v".
        inner.reset(raw);
        if (!g_variant_is_of_type(inner.get(), G_VARIANT_TYPE_UINT32))
            return fail(std::string("The portal's ") + name + " is not a number");
        return g_variant_get_uint32(inner.get());
    }

    // A portal request: the call, then the answer on its Request object. `build` makes the
    // call's parameters around the handle token it is given.
    Result<Variant> request(const char* method, const std::function<GVariant*(const std::string& token)>& build,
                            std::chrono::milliseconds call_limit, std::chrono::milliseconds answer_limit,
                            const std::function<bool()>& cancelled, const std::function<void()>& awaiting = {}) {
        // The token is fresh for each request, so its Request path is known before the call is
        // sent.
        const std::string token = new_token();
        const std::string path = request_path(sender, token);
        struct Answer {
            bool done = false;
            std::uint32_t code = 2;
            Variant results{nullptr};
        } answer;
        g_main_context_push_thread_default(context);
        // Subscribes before the call is sent, because the portal may emit Response at once.
        const guint watch = watch_response(
            connection, path,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
               gpointer data) {
                auto* a = static_cast<Answer*>(data);
                auto response = read_response(params);
                // A response that cannot be read is ignored, and the wait goes on.
                if (!response) return;
                a->code = response->code;
                a->results.reset(response->results);
                a->done = true;
            },
            &answer, nullptr);
        auto called = call(kScreenCast, kDesktopPath, method, build(token), G_VARIANT_TYPE("(o)"), call_limit);
        bool out_of_time = false, given_up = false;
        // Runs only after a successful call and before the wait, so choosing is heard as soon as a
        // dialog may appear.
        if (called && !answer.done && awaiting) awaiting();
        if (called) {
            // Fires once (G_SOURCE_REMOVE) after answer_limit and sets out_of_time.
            GSource* timer = g_timeout_source_new(guint(answer_limit.count()));
            g_source_set_callback(
                timer,
                [](gpointer data) {
                    *static_cast<bool*>(data) = true;
                    return gboolean(G_SOURCE_REMOVE);
                },
                &out_of_time, nullptr);
            g_source_attach(timer, context);
            // Wakes the wait now and then to ask whether the user gave up.
            GSource* tick = g_timeout_source_new(100);
            g_source_set_callback(
                tick, [](gpointer) { return gboolean(G_SOURCE_CONTINUE); }, nullptr, nullptr);
            g_source_attach(tick, context);
            // Each blocking iteration wakes on the answer, the timer or the 100 ms tick.
            // Cancellation is checked after every wake, so a true from cancelled gives up within
            // about a tenth of a second.
            while (!answer.done && !out_of_time && !given_up) {
                g_main_context_iteration(context, true);
                given_up = !answer.done && cancelled && cancelled();
            }
            // Both sources are destroyed before out_of_time and answer leave scope, since their
            // callbacks hold pointers to these locals.
            g_source_destroy(tick);
            g_source_unref(tick);
            g_source_destroy(timer);
            g_source_unref(timer);
        }
        // Unsubscribing before returning stops any later Response from writing into the finished
        // answer.
        g_dbus_connection_signal_unsubscribe(connection, watch);
        g_main_context_pop_thread_default(context);
        if (!called) return fail(called.error());
        if (!answer.done) {
            // Takes a dialog that nobody answered off the screen.
            tell(connection, kRequest, path, "Close");
            if (given_up) return fail(kStartCancelled);
            return fail(late(method));
        }
        // 1: the user cancelled; anything else: the portal ended the request for reasons of its own (a backend that
        // found no picture format to share, or could not reach PipeWire), which is no refusal of the user's.
        if (answer.code == 1) return fail(kScreenCastRefused);
        if (answer.code != 0) {
            // Uses the portal's own reason when the results carry one, otherwise a message naming
            // the method.
            auto why = reason(answer.results.get());
            return fail(Error(why ? *why : std::string("it ended the ") + method + " request without saying why")
                            .context(kScreenSharingFailed));
        }
        // Hands ownership of the results dictionary to the caller.
        return std::move(answer.results);
    }
};

PortalSession::~PortalSession() {
    // Leaving the bus ends the session as well; the close only says so sooner.
    if (bus_ && !session_.empty()) tell(bus_->connection, kSession, session_, "Close");
}

// Takes its steps in a fixed order: connect, read version and cursor modes, CreateSession,
// SelectSources, Start, read the stream, save the token, then OpenPipeWireRemote. Any failure
// returns early and destroys s; its destructor sends Close only once a session path has been
// recorded.
Result<std::unique_ptr<PortalSession>> PortalSession::open(const PortalOptions& options) {
    std::unique_ptr<PortalSession> s(new PortalSession());
    s->bus_ = TRY(Bus::connect(options.call_limit));
    Bus& bus = *s->bus_;
    const auto quick = options.call_limit;

    // Restore tokens and persist_mode are used only when the version is 4 or higher.
    const std::uint32_t version = TRY(bus.property("version", quick));
    s->cursor_modes = TRY(bus.property("AvailableCursorModes", quick));
    // Set only when the portal offers the metadata bit (4).
    s->cursor_metadata = (s->cursor_modes & kCursorMetadata) != 0;

    Variant created = TRY(bus.request(
        "CreateSession",
        [&](const std::string& token) {
            GVariantBuilder b;
            g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
            g_variant_builder_add(&b, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
            // Appending "s" keeps the session token apart from the request's handle token.
            g_variant_builder_add(&b, "{sv}", "session_handle_token", g_variant_new_string((token + "s").c_str()));
            return g_variant_new("(a{sv})", &b);
        },
        quick, quick, options.cancelled));
    {
        // The handle may come typed as a string or as an object path; g_variant_get_string reads
        // either.
        Variant handle(g_variant_lookup_value(created.get(), "session_handle", nullptr));
        if (!handle || !(g_variant_is_of_type(handle.get(), G_VARIANT_TYPE_STRING) ||
                         g_variant_is_of_type(handle.get(), G_VARIANT_TYPE_OBJECT_PATH)))
            return fail("The desktop's portal gave no session");
        s->session_ = g_variant_get_string(handle.get(), nullptr);
    }

    std::optional<std::string> token;
    if (options.token_file && version >= 4) token = read_token(*options.token_file);
    // Some desktops ask the user while selecting the sources (wlroots' chooser), others when
    // starting: both may wait for a person, and the caller hears of it once.
    bool told = false;
    // Shared by SelectSources and Start. told makes sure options.choosing runs at most once across
    // both.
    const std::function<void()> choosing = [&] {
        if (!told && options.choosing) options.choosing();
        told = true;
    };
    // Only the success of SelectSources matters; its results are dropped.
    TRY(bus.request(
        "SelectSources",
        [&](const std::string& handle) {
            GVariantBuilder b;
            g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
            g_variant_builder_add(&b, "{sv}", "handle_token", g_variant_new_string(handle.c_str()));
            g_variant_builder_add(&b, "{sv}", "types", g_variant_new_uint32(kMonitorSource));
            g_variant_builder_add(&b, "{sv}", "multiple", g_variant_new_boolean(false));
            // The pointer is drawn later from its log: never into the picture.
            if (s->cursor_modes & (kCursorMetadata | kCursorHidden))
                g_variant_builder_add(&b, "{sv}", "cursor_mode",
                                      g_variant_new_uint32(s->cursor_metadata ? kCursorMetadata : kCursorHidden));
            // Asks the portal to remember the choice until revoked, and passes the saved token
            // only when one was read.
            if (version >= 4) {
                g_variant_builder_add(&b, "{sv}", "persist_mode", g_variant_new_uint32(kPersistUntilRevoked));
                if (token) g_variant_builder_add(&b, "{sv}", "restore_token", g_variant_new_string(token->c_str()));
            }
            return g_variant_new("(oa{sv})", s->session_.c_str(), &b);
        },
        quick, options.choice_limit, options.cancelled, choosing));

    Variant started = TRY(bus.request(
        "Start",
        [&](const std::string& handle) {
            GVariantBuilder b;
            g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
            g_variant_builder_add(&b, "{sv}", "handle_token", g_variant_new_string(handle.c_str()));
            // The empty string is the parent window argument.
            return g_variant_new("(osa{sv})", s->session_.c_str(), "", &b);
        },
        quick, options.choice_limit, options.cancelled, choosing));

    // With "multiple" false, only the first stream is used; no streams at all is an error.
    Variant streams(g_variant_lookup_value(started.get(), "streams", G_VARIANT_TYPE("a(ua{sv})")));
    if (!streams || g_variant_n_children(streams.get()) == 0) return fail("The desktop's portal shared no monitor");
    {
        Variant first(g_variant_get_child_value(streams.get(), 0));
        GVariant* props = nullptr;
        g_variant_get(first.get(), "(u@a{sv})", &s->node, &props);
        Variant properties(props);
        std::int32_t x = 0, y = 0, w = 0, h = 0;
        // A missing position stays (0, 0). area is set only when the size is positive, so it may
        // stay empty.
        g_variant_lookup(properties.get(), "position", "(ii)", &x, &y);
        if (g_variant_lookup(properties.get(), "size", "(ii)", &w, &h) && w > 0 && h > 0)
            s->area = MonitorRect{x, y, std::uint32_t(w), std::uint32_t(h)};
    }
    if (options.token_file) {
        const gchar* fresh = nullptr;
        // "&s" borrows the string from started without copying it. An empty token is not written.
        if (g_variant_lookup(started.get(), "restore_token", "&s", &fresh) && fresh && *fresh) {
            std::error_code ec;
            // A failure to create the directory is ignored, as is the result of the write; saving
            // the token is best effort.
            std::filesystem::create_directories(options.token_file->parent_path(), ec);
            // The token lets this user record the screen without being asked again: readable by this user only.
            // Without it the choice is only asked again next time.
            (void)write_text_file(*options.token_file, std::string(fresh) + "\n",
                                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        }
    }

    GUnixFDList* fds = nullptr;
    {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
        Variant opened =
            TRY(bus.call(kScreenCast, kDesktopPath, "OpenPipeWireRemote",
                         g_variant_new("(oa{sv})", s->session_.c_str(), &b), G_VARIANT_TYPE("(h)"), quick, &fds));
        gint32 index = -1;
        g_variant_get(opened.get(), "(h)", &index);
        GError* error = nullptr;
        // The reply's index picks the descriptor in the returned list. A missing list or a bad
        // index leaves -1 and an error.
        const int fd = fds ? g_unix_fd_list_get(fds, index, &error) : -1;
        // g_unix_fd_list_get returns a duplicate, so releasing the list leaves fd open for
        // platform::Fd to own.
        if (fds) g_object_unref(fds);
        if (fd < 0) return fail("The desktop's portal gave no PipeWire connection: " + take_message(error));
        s->remote = platform::Fd(fd);
    }
    return s;
}

Result<std::uint32_t> portal_cursor_modes(std::chrono::milliseconds limit) {
    // A bus of its own that starts no session and is closed on return.
    auto bus = TRY(PortalSession::Bus::connect(limit));
    return bus->property("AvailableCursorModes", limit);
}

}  // namespace pellumo
