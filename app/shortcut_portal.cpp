// The shortcut through the desktop's GlobalShortcuts portal, over D-Bus with GIO, through the portal helper of
// platform/portal.h. Nothing here waits: every step is an asynchronous call answered on this thread's main context,
// under a time limit of its own, so a desktop that never answers leaves the program without the shortcut, never
// stuck.
#include "app/shortcut.h"

#include <gio/gio.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/portal.h"

namespace pellumo {
namespace {

using namespace platform::portal;

constexpr const char* kShortcuts = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* kShortcutId = "toggle-recording";
constexpr const char* kDescription = "Start or stop a recording";
// In the notation of the desktop's shortcut settings.
constexpr const char* kPreferredTrigger = "CTRL+SHIFT+2";

// Our shortcut's trigger in a list of shortcuts as the portal sends them; none when the list leaves it out.
std::optional<std::string> trigger_in(GVariant* shortcuts) {
    if (!shortcuts || !g_variant_is_of_type(shortcuts, G_VARIANT_TYPE("a(sa{sv})"))) return std::nullopt;
    GVariantIter iter;
    g_variant_iter_init(&iter, shortcuts);
    const gchar* id = nullptr;
    GVariant* properties = nullptr;
    std::optional<std::string> found;
    while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &properties)) {
        if (!found && std::string_view(id) == kShortcutId) {
            const gchar* text = nullptr;
            found = g_variant_lookup(properties, "trigger_description", "&s", &text) && text ? text : "";
        }
        g_variant_unref(properties);
    }
    return found;
}

// What the hint can name: a bound shortcut whose key the desktop does not describe has nothing to show.
Result<std::string> shown(std::optional<std::string> trigger) {
    if (!trigger) return fail("The desktop did not bind the shortcut");
    if (trigger->empty()) return fail("The desktop bound the shortcut to no key it names");
    return std::move(*trigger);
}

// The state every callback reaches through a weak reference, so that one arriving after the shortcut is gone
// does nothing.
struct Binding {
    GlobalShortcut::OnPress on_press;
    GlobalShortcut::OnBound on_bound;
    PortalShortcutOptions options;
    GCancellable* cancellable = g_cancellable_new();
    GDBusConnection* bus = nullptr;
    std::string sender;   // our unique name as request paths spell it: ":1.42" gives "1_42"
    std::string request;  // the request whose answer is awaited
    std::string session;
    guint response_watch = 0, activated_watch = 0, changed_watch = 0, deadline = 0;
    bool settled = false;
    std::optional<std::string> trigger;

    ~Binding() {
        g_cancellable_cancel(cancellable);
        if (deadline) g_source_remove(deadline);
        if (bus) {
            for (guint watch : {response_watch, activated_watch, changed_watch})
                if (watch) g_dbus_connection_signal_unsubscribe(bus, watch);
            if (!request.empty()) tell(bus, kRequest, request, "Close");
            if (!session.empty()) tell(bus, kSession, session, "Close");
            // Leaving the bus ends the session as well; the close only says so sooner.
            g_dbus_connection_close(bus, nullptr, nullptr, nullptr);
            g_object_unref(bus);
        }
        g_object_unref(cancellable);
    }
};

using Weak = std::weak_ptr<Binding>;

void* hold(const std::shared_ptr<Binding>& b) { return new Weak(b); }
void drop(void* w) { delete static_cast<Weak*>(w); }
std::shared_ptr<Binding> reach(void* w) { return static_cast<Weak*>(w)->lock(); }

void settle(Binding& b, Result<std::string> outcome) {
    if (b.settled) return;
    b.settled = true;
    if (b.deadline) g_source_remove(b.deadline);
    b.deadline = 0;
    if (b.response_watch) g_dbus_connection_signal_unsubscribe(b.bus, b.response_watch);
    b.response_watch = 0;
    if (outcome) b.trigger = *outcome;
    b.on_bound(std::move(outcome));
}

// Gives up on the step under way when its time is up.
void arm(const std::shared_ptr<Binding>& b, std::chrono::milliseconds limit, const char* step) {
    if (b->deadline) g_source_remove(b->deadline);
    struct Late {
        Weak binding;
        std::string step;
    };
    b->deadline = g_timeout_add_full(
        G_PRIORITY_DEFAULT, guint(limit.count()),
        [](gpointer data) {
            auto* overdue = static_cast<Late*>(data);
            if (auto b = overdue->binding.lock()) {
                b->deadline = 0;
                // Takes a dialog that nobody answered off the screen.
                if (!b->request.empty()) tell(b->bus, kRequest, b->request, "Close");
                b->request.clear();
                settle(*b, fail(late(overdue->step)));
            }
            return gboolean(G_SOURCE_REMOVE);
        },
        new Late{b, step}, [](gpointer data) { delete static_cast<Late*>(data); });
}

using Answer = void (*)(Binding& b, const std::shared_ptr<Binding>& self, std::uint32_t code, GVariant* results);

// A portal request: the answer's watch, then the call. `answer` runs once with the Response's code and results.
void request(const std::shared_ptr<Binding>& b, const char* method, GVariant* params, const std::string& token,
             std::chrono::milliseconds answer_limit, Answer answer) {
    b->request = request_path(b->sender, token);
    struct Pending {
        Weak binding;
        Answer answer;
    };
    b->response_watch = watch_response(
        b->bus, b->request,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer data) {
            auto* pending = static_cast<Pending*>(data);
            auto b = pending->binding.lock();
            if (!b) return;
            const auto response = read_response(params);
            if (!response) return;
            const Answer answer = pending->answer;  // the watch and its data go with the unsubscribe
            g_dbus_connection_signal_unsubscribe(b->bus, b->response_watch);
            b->response_watch = 0;
            b->request.clear();
            answer(*b, b, response->code, response->results);
            g_variant_unref(response->results);
        },
        new Pending{b, answer}, [](gpointer data) { delete static_cast<Pending*>(data); });
    struct Called {
        Weak binding;
        std::string method, request;
        std::chrono::milliseconds answer_limit;
    };
    arm(b, b->options.call_limit, method);
    g_dbus_connection_call(
        b->bus, kDesktop, kDesktopPath, kShortcuts, method, params, G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE,
        int(b->options.call_limit.count()), b->cancellable,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Called> called(static_cast<Called*>(data));
            GError* error = nullptr;
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            auto b = called->binding.lock();
            if (!b || b->settled) {
                if (reply) g_variant_unref(reply);
                if (error) g_error_free(error);
                return;
            }
            if (!reply) {
                if (b->request == called->request) b->request.clear();
                settle(*b, fail(call_error(error, called->method.c_str(),
                                           "The desktop offers no global shortcuts portal")));
                return;
            }
            g_variant_unref(reply);
            // The answer is still on its way, unless the desktop was quicker than its reply.
            if (b->request == called->request) arm(b, called->answer_limit, called->method.c_str());
        },
        new Called{b, method, b->request, answer_limit});
}

void bind_shortcut(const std::shared_ptr<Binding>& b) {
    const std::string token = new_token();
    GVariantBuilder shortcut;
    g_variant_builder_init(&shortcut, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&shortcut, "{sv}", "description", g_variant_new_string(kDescription));
    g_variant_builder_add(&shortcut, "{sv}", "preferred_trigger", g_variant_new_string(kPreferredTrigger));
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
    g_variant_builder_add(&list, "(sa{sv})", kShortcutId, &shortcut);
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    request(b, "BindShortcuts", g_variant_new("(oa(sa{sv})sa{sv})", b->session.c_str(), &list, "", &options), token,
            b->options.bind_limit,
            [](Binding& b, const std::shared_ptr<Binding>&, std::uint32_t code, GVariant* results) {
                if (code != 0) return settle(b, fail("The desktop did not allow the shortcut"));
                GVariant* shortcuts = g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"));
                settle(b, shown(trigger_in(shortcuts)));
                if (shortcuts) g_variant_unref(shortcuts);
            });
}

// The desktop's own signals for our session: a press toggles; a release (Deactivated) is not listened to.
void watch_session(const std::shared_ptr<Binding>& b) {
    b->activated_watch = g_dbus_connection_signal_subscribe(
        b->bus, kDesktop, kShortcuts, "Activated", kDesktopPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer data) {
            auto b = reach(data);
            if (!b || !g_variant_is_of_type(params, G_VARIANT_TYPE("(osta{sv})"))) return;
            const gchar *session = nullptr, *id = nullptr;
            g_variant_get(params, "(&o&sta{sv})", &session, &id, nullptr, nullptr);
            if (b->session == session && std::string_view(id) == kShortcutId) b->on_press();
        },
        hold(b), drop);
    b->changed_watch = g_dbus_connection_signal_subscribe(
        b->bus, kDesktop, kShortcuts, "ShortcutsChanged", kDesktopPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer data) {
            auto b = reach(data);
            if (!b || !b->settled || !g_variant_is_of_type(params, G_VARIANT_TYPE("(oa(sa{sv}))"))) return;
            const gchar* session = nullptr;
            GVariant* shortcuts = nullptr;
            g_variant_get(params, "(&o@a(sa{sv}))", &session, &shortcuts);
            // The list may hold only what changed: without ours, ours is as it was.
            if (auto trigger = trigger_in(shortcuts); b->session == session && trigger) {
                auto outcome = shown(std::move(trigger));
                b->trigger = outcome ? std::optional(*outcome) : std::nullopt;
                b->on_bound(std::move(outcome));
            }
            g_variant_unref(shortcuts);
        },
        hold(b), drop);
}

void create_session(const std::shared_ptr<Binding>& b) {
    const std::string token = new_token();
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string((token + "s").c_str()));
    request(b, "CreateSession", g_variant_new("(a{sv})", &options), token, b->options.call_limit,
            [](Binding& b, const std::shared_ptr<Binding>& self, std::uint32_t code, GVariant* results) {
                if (code != 0) return settle(b, fail("The desktop did not allow a shortcuts session"));
                // Older desktops send the handle as a string, newer ones as an object path.
                GVariant* handle = g_variant_lookup_value(results, "session_handle", nullptr);
                if (handle && (g_variant_is_of_type(handle, G_VARIANT_TYPE_STRING) ||
                               g_variant_is_of_type(handle, G_VARIANT_TYPE_OBJECT_PATH)))
                    b.session = g_variant_get_string(handle, nullptr);
                if (handle) g_variant_unref(handle);
                if (b.session.empty()) return settle(b, fail("The desktop's portal gave no session"));
                watch_session(self);
                bind_shortcut(self);
            });
}

class PortalShortcut final : public GlobalShortcut {
public:
    explicit PortalShortcut(std::shared_ptr<Binding> binding) : binding_(std::move(binding)) {}
    std::optional<std::string> trigger() const override { return binding_->trigger; }

private:
    std::shared_ptr<Binding> binding_;
};

}  // namespace

std::unique_ptr<GlobalShortcut> GlobalShortcut::bind(OnPress on_press, OnBound on_bound,
                                                     PortalShortcutOptions options) {
    auto b = std::make_shared<Binding>();
    b->on_press = std::move(on_press);
    b->on_bound = std::move(on_bound);
    b->options = options;
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!address) {
        // Said from the main loop, as every other outcome is.
        struct Later {
            Weak binding;
            std::string why;
        };
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) {
                auto* later = static_cast<Later*>(data);
                if (auto b = later->binding.lock()) settle(*b, fail(later->why));
                return gboolean(G_SOURCE_REMOVE);
            },
            new Later{b, "There is no session bus: " + take_message(error)},
            [](gpointer data) { delete static_cast<Later*>(data); });
        return std::make_unique<PortalShortcut>(b);
    }
    // A bus connection of our own, so that the session lives exactly as long as the shortcut.
    arm(b, options.call_limit, "connecting");
    g_dbus_connection_new_for_address(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, b->cancellable,
        [](GObject*, GAsyncResult* result, gpointer data) {
            GError* error = nullptr;
            GDBusConnection* bus = g_dbus_connection_new_for_address_finish(result, &error);
            auto b = reach(data);
            drop(data);
            if (!b || b->settled) {
                if (bus) g_object_unref(bus);
                if (error) g_error_free(error);
                return;
            }
            if (!bus) return settle(*b, fail("Can't connect to the session bus: " + take_message(error)));
            g_dbus_connection_set_exit_on_close(bus, false);
            b->bus = bus;
            b->sender = sender_name(bus);
            create_session(b);
        },
        hold(b));
    g_free(address);
    return std::make_unique<PortalShortcut>(b);
}

}  // namespace pellumo
