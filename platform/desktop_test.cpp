/*
 * Tests the desktop helpers, above all show_in_file_manager, which runs against a private
 * dbus-daemon whose FakeFileManager answers, holds or is absent, and an xdg-open probe that
 * FolderOpener puts first on PATH. Env points DBUS_SESSION_BUS_ADDRESS at the private bus and
 * restores it afterwards. The fake serves on a thread and main context of its own. Meanwhile
 * run_until turns this thread's default context, where show_in_file_manager connects and gets its
 * answer.
 */
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/file_manager.h"
#include "platform/process.h"
#include "platform/trash.h"
#include "platform/user_folders.h"
#include "testing/scoped.h"

namespace pellumo::platform {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;

// Sets an environment variable for its lifetime; the destructor restores the earlier value, or
// unsets the variable when old is empty because there was none.
struct Env {
    std::string name;
    std::optional<std::string> old;
    Env(std::string n, const std::string& value) : name(std::move(n)) {
        if (const char* o = std::getenv(name.c_str())) old = o;
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    ~Env() {
        if (old)
            ::setenv(name.c_str(), old->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
};

// Valid text passes through unchanged, while the byte 0xff, which is not valid text, becomes the
// replacement bytes shown.
TEST(DisplayName, ReplacesBytesThatAreNotText) {
    EXPECT_EQ(display_name("2025-03-07 14.05.09"), "2025-03-07 14.05.09");
    EXPECT_EQ(display_name("take \xff"), "take \xef\xbf\xbd");
}

TEST(MoveToTrash, ReportsAMissingFile) {
    TempDir dir;
    auto moved = move_to_trash(dir.path() / "nothing here");
    ASSERT_FALSE(moved);
    EXPECT_FALSE(moved.error().text().empty());
}

// A private session bus, with a file manager on it that notes what it was asked to show: it answers at once, or
// holds its answer until `fail_held()` answers with an error, or is not there at all.
class FakeFileManager {
public:
    // Answer replies at once, Hold keeps the call until fail_held, and Absent leaves the file
    // manager's name unowned.
    enum class Mode { Answer, Hold, Absent };

    explicit FakeFileManager(Mode mode = Mode::Answer) : mode_(mode) {
        // Standard output is piped because --print-address=1 writes the bus address there, as one
        // line.
        auto started = Process::start({"/usr/bin/dbus-daemon",
                                       {"--session", "--nofork", "--print-address=1"},
                                       Stdio::Null,
                                       Stdio::Pipe,
                                       Stdio::Null});
        if (!started) throw std::runtime_error(started.error().text());
        daemon_.emplace(std::move(*started));
        std::string line;
        // Reads byte by byte up to the newline; a read error or end of stream also ends the line.
        for (std::byte b[1]; read_some(daemon_->output, b).value_or(0) == 1 && char(b[0]) != '\n';) line += char(b[0]);
        address_ = line;
        thread_ = std::thread([this] { serve(); });
        std::unique_lock lock(mutex_);
        // Waits until serve is connected and, unless Absent, owns the name, so no test calls too
        // early; it also guarantees loop_ is set before the destructor or fail_held uses it.
        ready_.wait(lock, [&] { return owned_; });
    }
    // Stops and joins the serving thread; the daemon ends after that, when daemon_ is destroyed in
    // reverse member order.
    ~FakeFileManager() {
        g_main_loop_quit(loop_);
        thread_.join();
    }
    const std::string& address() const { return address_; }
    std::vector<std::string> shown() {
        std::lock_guard lock(mutex_);
        return shown_;
    }
    // True once a call has been recorded and none is still held; in Answer mode nothing is held,
    // so the first call suffices.
    bool answered() {
        std::lock_guard lock(mutex_);
        return held_.empty() && !shown_.empty();
    }
    // Answers the held calls with an error, as a file manager that can't show the file would.
    void fail_held() {
        // Replies on the serving thread, which runs the loop's context; G_SOURCE_REMOVE makes this
        // run once.
        g_main_context_invoke(
            g_main_loop_get_context(loop_),
            [](gpointer self) {
                auto* me = static_cast<FakeFileManager*>(self);
                std::lock_guard lock(me->mutex_);
                for (GDBusMethodInvocation* call : me->held_)
                    g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.Failed", "can't");
                me->held_.clear();
                return gboolean(G_SOURCE_REMOVE);
            },
            this);
    }

private:
    void serve() {
        GMainContext* context = g_main_context_new();
        // As thread default, this context is where the connection made below dispatches method
        // calls, so the fake answers while the test thread is waiting.
        g_main_context_push_thread_default(context);
        loop_ = g_main_loop_new(context, false);
        GDBusConnection* bus =
            g_dbus_connection_new_for_address_sync(address_.c_str(),
                                                   GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                   nullptr, nullptr, nullptr);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
            "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
            "<arg type='as' direction='in'/><arg type='s' direction='in'/></method></interface></node>",
            nullptr);
        // Static so it outlives this call while the object is registered; the lambda captures
        // nothing, so it converts to a function pointer.
        static const GDBusInterfaceVTable vtable = {
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* args,
               GDBusMethodInvocation* call, gpointer self) {
                auto* me = static_cast<FakeFileManager*>(self);
                GVariantIter* uris = nullptr;
                const gchar* startup = nullptr;
                g_variant_get(args, "(as&s)", &uris, &startup);
                std::lock_guard lock(me->mutex_);
                for (const gchar* uri = nullptr; g_variant_iter_loop(uris, "&s", &uri);) me->shown_.push_back(uri);
                g_variant_iter_free(uris);
                // Held invocations wait for fail_held; other modes return an empty reply at once.
                if (me->mode_ == Mode::Hold)
                    me->held_.push_back(call);
                else
                    g_dbus_method_invocation_return_value(call, nullptr);
            },
            nullptr,
            nullptr,
            {}};
        // Absent registers nothing and requests no name, so ShowItems finds no one there;
        // otherwise RequestName runs synchronously, so the name is owned before owned_ is set.
        if (mode_ != Mode::Absent) {
            g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", node->interfaces[0], &vtable, this,
                                              nullptr, nullptr);
            GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                          "org.freedesktop.DBus", "RequestName",
                                                          g_variant_new("(su)", "org.freedesktop.FileManager1", 0u),
                                                          nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
            if (reply) g_variant_unref(reply);
        }
        {
            std::lock_guard lock(mutex_);
            owned_ = true;
        }
        ready_.notify_all();
        g_main_loop_run(loop_);
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
        g_dbus_node_info_unref(node);
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    Mode mode_;
    std::optional<Process> daemon_;
    std::string address_;
    std::thread thread_;
    GMainLoop* loop_ = nullptr;
    // Guards owned_, shown_ and held_, which both threads share.
    std::mutex mutex_;
    std::condition_variable ready_;
    bool owned_ = false;
    std::vector<std::string> shown_;
    std::vector<GDBusMethodInvocation*> held_;
};

// xdg-open as a probe that writes down its arguments, first on PATH while it lives.
struct FolderOpener {
    TempDir dir;
    fs::path out = dir.path() / "arguments";
    std::optional<Env> path;
    FolderOpener() {
        const fs::path probe = dir.path() / "xdg-open";
        // The probe writes each argument on its own line to a .part file, then renames it, so
        // opened() never sees a half-written list.
        std::ofstream(probe) << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > '" << out.string() << ".part'\nmv '"
                             << out.string() << ".part' '" << out.string() << "'\n";
        fs::permissions(probe, fs::perms::owner_all);
        // The probe's folder goes first on PATH, so a lookup of xdg-open by name finds it; path is
        // destroyed before dir, restoring PATH first.
        path.emplace("PATH", dir.path().string() + ":" + std::getenv("PATH"));
    }
    bool opened() const { return fs::exists(out); }
    std::string arguments() const {
        std::ifstream in(out);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }
};

// Runs this thread's main context, as the GTK main loop would, until `done` or `limit` has passed.
template <class F>
bool run_until(F done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    // Each pass handles all pending events without blocking, then sleeps 10 ms; done is checked
    // once more at the end.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) {
        while (g_main_context_iteration(nullptr, false)) {}
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

TEST(ShowInFileManager, AsksTheFileManagerOnTheSessionBus) {
    FakeFileManager manager;
    FolderOpener opener;
    Env bus("DBUS_SESSION_BUS_ADDRESS", manager.address());
    show_in_file_manager("/tmp/Pellumo/2025-03-07 14.05.09/screen.mov");
    ASSERT_TRUE(run_until([&] { return manager.answered(); }));
    // The space in the folder name must arrive percent-encoded in the URI.
    EXPECT_EQ(manager.shown(), (std::vector<std::string>{"file:///tmp/Pellumo/2025-03-07%2014.05.09/screen.mov"}));
    // The answer must not open the folder as well.
    run_until([] { return false; }, std::chrono::milliseconds(500));
    EXPECT_FALSE(opener.opened());
}

TEST(ShowInFileManager, ReturnsBeforeTheFileManagerAnswersAndOpensTheFolderWhenItFails) {
    FakeFileManager manager(FakeFileManager::Mode::Hold);
    FolderOpener opener;
    Env bus("DBUS_SESSION_BUS_ADDRESS", manager.address());
    show_in_file_manager("/tmp/Pellumo/take/screen.mov");
    // Back before the file manager has even been asked: the bus is reached from the main loop, later.
    EXPECT_TRUE(manager.shown().empty());
    EXPECT_FALSE(opener.opened());
    // Running the context lets the connection finish and the call reach the fake, which holds it.
    ASSERT_TRUE(run_until([&] { return !manager.shown().empty(); }));
    EXPECT_FALSE(opener.opened());
    manager.fail_held();
    ASSERT_TRUE(run_until([&] { return opener.opened(); }));
    // The error reply opens the file's parent folder, as one argument.
    EXPECT_EQ(opener.arguments(), "/tmp/Pellumo/take\n");
}

TEST(ShowInFileManager, OpensTheFolderWhenNoFileManagerIsThere) {
    // No bus at all, and a bus without a file manager on it; the folder's name goes to xdg-open as one argument.
    FakeFileManager absent(FakeFileManager::Mode::Absent);
    // The first address names a missing socket, so connecting fails; on the second, the ShowItems
    // call itself fails.
    for (const std::string& address : {std::string("unix:path=/nonexistent/bus"), absent.address()}) {
        FolderOpener opener;
        Env bus("DBUS_SESSION_BUS_ADDRESS", address);
        show_in_file_manager("/tmp/some take; rm -rf x/screen.mov");
        ASSERT_TRUE(run_until([&] { return opener.opened(); })) << address;
        // One line means the whole name, semicolon and spaces included, arrived as one argument.
        EXPECT_EQ(opener.arguments(), "/tmp/some take; rm -rf x\n") << address;
    }
}

}  // namespace
}  // namespace pellumo::platform
