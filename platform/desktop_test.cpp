#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/file_manager.h"
#include "platform/process.h"
#include "platform/trash.h"
#include "platform/user_folders.h"

namespace pellumo::platform {
namespace {

namespace fs = std::filesystem;

struct TempDir {
    fs::path path = fs::temp_directory_path() / ("pellumo-desktop-" + std::to_string(::getpid()) + "-" +
                                                 std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    TempDir() { fs::create_directories(path); }
    ~TempDir() { fs::remove_all(path); }
};

struct Env {
    std::string name;
    std::optional<std::string> old;
    Env(std::string n, const std::string& value) : name(std::move(n)) {
        if (const char* o = std::getenv(name.c_str())) old = o;
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    ~Env() {
        if (old) ::setenv(name.c_str(), old->c_str(), 1);
        else ::unsetenv(name.c_str());
    }
};

TEST(DisplayName, ReplacesBytesThatAreNotText) {
    EXPECT_EQ(display_name("2025-03-07 14.05.09"), "2025-03-07 14.05.09");
    EXPECT_EQ(display_name("take \xff"), "take \xef\xbf\xbd");
}

TEST(MoveToTrash, ReportsAMissingFile) {
    TempDir dir;
    auto moved = move_to_trash(dir.path / "nothing here");
    ASSERT_FALSE(moved);
    EXPECT_FALSE(moved.error().text().empty());
}

// A private session bus with a file manager on it that notes what it was asked to show.
class FakeFileManager {
public:
    FakeFileManager() {
        auto started = Process::start({"/usr/bin/dbus-daemon", {"--session", "--nofork", "--print-address=1"},
                                       Stdio::Null, Stdio::Pipe, Stdio::Null});
        if (!started) throw std::runtime_error(started.error().text());
        daemon_.emplace(std::move(*started));
        std::string line;
        for (std::byte b[1]; read_some(daemon_->output, b).value_or(0) == 1 && char(b[0]) != '\n';) line += char(b[0]);
        address_ = line;
        thread_ = std::thread([this] { serve(); });
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return owned_; });
    }
    ~FakeFileManager() {
        g_main_loop_quit(loop_);
        thread_.join();
    }
    const std::string& address() const { return address_; }
    std::vector<std::string> shown() {
        std::lock_guard lock(mutex_);
        return shown_;
    }

private:
    void serve() {
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        loop_ = g_main_loop_new(context, false);
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
            address_.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
            "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
            "<arg type='as' direction='in'/><arg type='s' direction='in'/></method></interface></node>",
            nullptr);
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
                g_dbus_method_invocation_return_value(call, nullptr);
            },
            nullptr, nullptr, {}};
        g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", node->interfaces[0], &vtable, this,
                                          nullptr, nullptr);
        GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "RequestName",
                                                      g_variant_new("(su)", "org.freedesktop.FileManager1", 0u),
                                                      nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        if (reply) g_variant_unref(reply);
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

    std::optional<Process> daemon_;
    std::string address_;
    std::thread thread_;
    GMainLoop* loop_ = nullptr;
    std::mutex mutex_;
    std::condition_variable ready_;
    bool owned_ = false;
    std::vector<std::string> shown_;
};

TEST(ShowInFileManager, AsksTheFileManagerOnTheSessionBus) {
    FakeFileManager manager;
    Env bus("DBUS_SESSION_BUS_ADDRESS", manager.address());
    show_in_file_manager("/tmp/Pellumo/2025-03-07 14.05.09/screen.mov");
    EXPECT_EQ(manager.shown(), (std::vector<std::string>{"file:///tmp/Pellumo/2025-03-07%2014.05.09/screen.mov"}));
}

TEST(ShowInFileManager, OpensTheFolderWhenNoFileManagerAnswers) {
    TempDir dir;
    // xdg-open here is a probe that writes down its arguments.
    const fs::path probe = dir.path / "xdg-open", out = dir.path / "arguments";
    std::ofstream(probe) << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > '" << out.string() << ".part'\nmv '"
                         << out.string() << ".part' '" << out.string() << "'\n";
    fs::permissions(probe, fs::perms::owner_all);
    Env path("PATH", dir.path.string() + ":" + std::getenv("PATH"));
    Env bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
    show_in_file_manager("/tmp/some take; rm -rf x/screen.mov");
    for (int k = 0; k < 100 && !fs::exists(out); ++k) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream in(out);
    std::string all((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(all, "/tmp/some take; rm -rf x\n");
}

}  // namespace
}  // namespace pellumo::platform
