// The desktop through X11: RandR monitors, frames copied out of the root window through shared
// memory (the X server never draws the pointer into them), and the pointer from QueryPointer.
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/res.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <vector>
#include <algorithm>
#include <atomic>
#include <cstring>

#include "capture/frame_clock.h"
#include "capture/screen.h"

namespace pellumo {
namespace {

// One connection to the X server, closed when dropped.
class Connection {
public:
    static Result<Connection> open() {
        const char* env = std::getenv("DISPLAY");
        const std::string name = env ? env : "";
        auto none = [](std::string why) { return fail(Error(std::move(why)).context("No display could be opened")); };
        if (name.empty()) return none("DISPLAY is not set, so there is no X display to record");
        int screen_number = 0;
        xcb_connection_t* c = xcb_connect(nullptr, &screen_number);
        if (const int error = xcb_connection_has_error(c)) {
            xcb_disconnect(c);
            // xcb keeps no more of the cause than its kind.
            if (error == XCB_CONN_CLOSED_PARSE_ERR) return none("DISPLAY=\"" + name + "\" names no X display");
            if (error == XCB_CONN_CLOSED_INVALID_SCREEN)
                return none("the X display \"" + name + "\" has no such screen");
            return none("the X display \"" + name + "\" does not answer, or refused the connection");
        }
        auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
        for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
        if (!it.rem) {
            xcb_disconnect(c);
            return none("the X display \"" + name + "\" has no such screen");
        }
        return Connection(c, it.data);
    }
    Connection(Connection&& o) noexcept : c_(std::exchange(o.c_, nullptr)), screen_(o.screen_) {}
    Connection& operator=(Connection&&) = delete;
    ~Connection() {
        if (c_) xcb_disconnect(c_);
    }

    xcb_connection_t* get() const { return c_; }
    xcb_screen_t* screen() const { return screen_; }

private:
    Connection(xcb_connection_t* c, xcb_screen_t* s) : c_(c), screen_(s) {}
    xcb_connection_t* c_;
    xcb_screen_t* screen_;
};

template <class T>
struct FreeReply {
    void operator()(T* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeReply<T>>;

// The pointer on the root window, or from the top-left corner of `window` when one is given.
std::optional<PointerState> query_pointer(const Connection& conn, xcb_window_t window = XCB_NONE) {
    const xcb_window_t on = window != XCB_NONE ? window : conn.screen()->root;
    Reply<xcb_query_pointer_reply_t> reply(
        xcb_query_pointer_reply(conn.get(), xcb_query_pointer(conn.get(), on), nullptr));
    // On another X screen of the same display the position is not on our root window.
    if (!reply || !reply->same_screen) return std::nullopt;
    if (window != XCB_NONE)
        return PointerState{double(reply->win_x), double(reply->win_y), (reply->mask & XCB_BUTTON_MASK_1) != 0,
                            (reply->mask & XCB_BUTTON_MASK_3) != 0};
    return PointerState{double(reply->root_x), double(reply->root_y), (reply->mask & XCB_BUTTON_MASK_1) != 0,
                        (reply->mask & XCB_BUTTON_MASK_3) != 0};
}

// Where a window's top-left corner is on the root window, and its size; none once it is gone.
std::optional<MonitorRect> window_on_root(const Connection& conn, xcb_window_t window) {
    auto geometry_cookie = xcb_get_geometry(conn.get(), window);
    auto at_cookie = xcb_translate_coordinates(conn.get(), window, conn.screen()->root, 0, 0);
    Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(conn.get(), geometry_cookie, nullptr));
    Reply<xcb_translate_coordinates_reply_t> at(xcb_translate_coordinates_reply(conn.get(), at_cookie, nullptr));
    if (!geometry || !at) return std::nullopt;
    return MonitorRect{at->dst_x, at->dst_y, geometry->width, geometry->height};
}

// A shared memory segment attached to our process and to the X server.
class SharedImage {
public:
    static Result<std::unique_ptr<SharedImage>> create(const Connection& conn, std::size_t bytes) {
        auto image = std::unique_ptr<SharedImage>(new SharedImage(conn.get()));
        image->id_ = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
        if (image->id_ < 0) return fail("Can't create shared memory: " + errno_text(errno));
        void* at = shmat(image->id_, nullptr, SHM_RDONLY);
        if (at == reinterpret_cast<void*>(-1)) return fail("Can't map shared memory: " + errno_text(errno));
        image->data_ = static_cast<const std::uint8_t*>(at);
        image->seg_ = xcb_generate_id(conn.get());
        Reply<xcb_generic_error_t> error(
            xcb_request_check(conn.get(), xcb_shm_attach_checked(conn.get(), image->seg_, image->id_, false)));
        if (error) return fail("The X server can't attach our shared memory (is it on another machine?)");
        image->attached_ = true;
        // Marked for removal now that both sides hold it, so it goes away with us even if we are killed.
        shmctl(image->id_, IPC_RMID, nullptr);
        image->id_ = -1;
        return image;
    }
    ~SharedImage() {
        if (attached_) xcb_shm_detach(conn_, seg_), xcb_flush(conn_);
        if (data_) shmdt(data_);
        if (id_ >= 0) shmctl(id_, IPC_RMID, nullptr);
    }
    xcb_shm_seg_t segment() const { return seg_; }
    const std::uint8_t* data() const { return data_; }

private:
    explicit SharedImage(xcb_connection_t* conn) : conn_(conn) {}
    xcb_connection_t* conn_;  // outlives us: the capture holds both and drops the image first
    int id_ = -1;
    const std::uint8_t* data_ = nullptr;
    xcb_shm_seg_t seg_ = 0;
    bool attached_ = false;
};

// Frames need 32 bits a pixel, blue first in memory.
Result<void> check_pixel_format(const Connection& conn) {
    const xcb_setup_t* setup = xcb_get_setup(conn.get());
    const std::uint8_t depth = conn.screen()->root_depth;
    if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST || (depth != 24 && depth != 32))
        return fail("The screen's pixel format (depth " + std::to_string(depth) + ") is not supported");
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it))
        if (it.data->depth == depth) {
            if (it.data->bits_per_pixel == 32) return {};
            break;
        }
    return fail("The screen's pixel format (depth " + std::to_string(depth) + ") is not supported");
}

class X11Capture final : public ScreenCapture {
public:
    // With a window to follow, `monitor` is its size, and the picture is taken wherever the window is.
    X11Capture(Connection conn, std::unique_ptr<SharedImage> image, MonitorRect monitor, CaptureSettings settings,
               FrameCallback on_frame, xcb_window_t follow = XCB_NONE)
        : conn_(std::move(conn)),
          image_(std::move(image)),
          monitor_(monitor),
          settings_(settings),
          on_frame_(std::move(on_frame)),
          follow_(follow) {}

    ~X11Capture() override { (void)stop(); }

    void start() {
        clock_.emplace(settings_.fps, [this](std::int64_t timestamp) { return grab(timestamp); });
    }

    bool ended() const override { return (clock_ && clock_->ended()) || window_gone_.load(); }

    Result<void> stop() override {
        auto stopped = clock_ ? clock_->stop() : Result<void>{};
        // A window that closed ends the take as a stop does: what was recorded is the take.
        if (window_gone_.load()) return {};
        return stopped;
    }

private:
    // The part of the monitor that the screen still has: all of it, unless a screen mode change
    // made the screen smaller (the rest of the picture is then black).
    MonitorRect visible_part() {
        Reply<xcb_get_geometry_reply_t> geometry(
            xcb_get_geometry_reply(conn_.get(), xcb_get_geometry(conn_.get(), conn_.screen()->root), nullptr));
        if (!geometry) return MonitorRect{monitor_.left, monitor_.top, 0, 0};
        const std::int64_t right =
            std::min<std::int64_t>(std::int64_t(monitor_.left) + monitor_.width, geometry->width);
        const std::int64_t bottom =
            std::min<std::int64_t>(std::int64_t(monitor_.top) + monitor_.height, geometry->height);
        const std::int64_t left = std::max<std::int64_t>(monitor_.left, 0),
                           top = std::max<std::int64_t>(monitor_.top, 0);
        return MonitorRect{std::int32_t(left), std::int32_t(top),
                           std::uint32_t(std::max<std::int64_t>(right - left, 0)),
                           std::uint32_t(std::max<std::int64_t>(bottom - top, 0))};
    }

    // The window's place, kept on the screen: where it reaches over an edge, the same size next to it is taken.
    Result<void> follow_window() {
        const auto window = window_on_root(conn_, follow_);
        if (!window) {
            window_gone_.store(true);
            return fail("The recorded window closed");
        }
        Reply<xcb_get_geometry_reply_t> root(
            xcb_get_geometry_reply(conn_.get(), xcb_get_geometry(conn_.get(), conn_.screen()->root), nullptr));
        if (!root) return fail("The connection to the X display was lost");
        const std::int64_t w = std::min<std::int64_t>(monitor_.width, root->width);
        const std::int64_t h = std::min<std::int64_t>(monitor_.height, root->height);
        part_ = MonitorRect{std::int32_t(std::clamp<std::int64_t>(window->left, 0, root->width - w)),
                            std::int32_t(std::clamp<std::int64_t>(window->top, 0, root->height - h)), std::uint32_t(w),
                            std::uint32_t(h)};
        return {};
    }

    Result<void> grab(std::int64_t timestamp) {
        if (follow_ != XCB_NONE) TRY(follow_window());
        // While the screen is smaller than the monitor was, look now and then whether it grew back.
        else if (part_ != monitor_ && ++frames_since_check_ >= settings_.fps / 2 + 1) {
            part_ = visible_part();
            frames_since_check_ = 0;
        }
        std::optional<Error> refused;
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (part_.width == 0 || part_.height == 0) break;
            xcb_generic_error_t* raw_error = nullptr;
            Reply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
                conn_.get(),
                xcb_shm_get_image(conn_.get(), conn_.screen()->root, std::int16_t(part_.left), std::int16_t(part_.top),
                                  std::uint16_t(part_.width), std::uint16_t(part_.height), ~0u,
                                  XCB_IMAGE_FORMAT_Z_PIXMAP, image_->segment(), 0),
                &raw_error));
            Reply<xcb_generic_error_t> error(raw_error);
            if (reply) {
                refused.reset();
                break;
            }
            if (xcb_connection_has_error(conn_.get())) return fail("The connection to the X display was lost");
            refused = Error("The X server refused to copy the screen (error " +
                            std::to_string(error ? error->error_code : 0) + ")");
            // A screen mode change made the screen smaller than the monitor: copy what is left.
            if (follow_ != XCB_NONE)
                TRY(follow_window());
            else
                part_ = visible_part();
            frames_since_check_ = 0;
        }
        if (refused) return fail(*refused);
        // The copied part lies at the monitor's top-left; the encoder puts it on black.
        const bool empty = part_.width == 0 || part_.height == 0;
        const Frame frame{image_->data(), empty ? 0 : part_.width, empty ? 0 : part_.height, part_.width * 4,
                          timestamp};
        return on_frame_(frame);
    }

    Connection conn_;
    std::unique_ptr<SharedImage> image_;
    MonitorRect monitor_;
    CaptureSettings settings_;
    FrameCallback on_frame_;
    MonitorRect part_ = monitor_;  // what is copied of the monitor; the capture's thread's own
    std::uint32_t frames_since_check_ = 0;
    xcb_window_t follow_ = XCB_NONE;
    std::atomic<bool> window_gone_{false};
    std::optional<FrameClock> clock_;  // last: it stops before what it grabs with goes
};

Result<std::unique_ptr<PointerReader>> open_x11_pointer_reader(xcb_window_t relative_to);

std::string atom_name(const Connection& conn, xcb_atom_t atom) {
    Reply<xcb_get_atom_name_reply_t> reply(
        xcb_get_atom_name_reply(conn.get(), xcb_get_atom_name(conn.get(), atom), nullptr));
    if (!reply) return {};
    return std::string(xcb_get_atom_name_name(reply.get()), std::size_t(xcb_get_atom_name_name_length(reply.get())));
}

xcb_atom_t intern(const Connection& conn, const char* name) {
    Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        conn.get(), xcb_intern_atom(conn.get(), 0, std::uint16_t(std::strlen(name)), name), nullptr));
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

// A window property as bytes; empty when it has none.
std::string property(const Connection& conn, xcb_window_t window, xcb_atom_t name, xcb_atom_t type) {
    Reply<xcb_get_property_reply_t> reply(
        xcb_get_property_reply(conn.get(), xcb_get_property(conn.get(), 0, window, name, type, 0, 4096), nullptr));
    if (!reply || reply->format == 0) return {};
    const auto* data = static_cast<const char*>(xcb_get_property_value(reply.get()));
    return std::string(data, std::size_t(xcb_get_property_value_length(reply.get())) * (reply->format / 8));
}

class X11Screen final : public Screen {
public:
    explicit X11Screen(Connection conn) : conn_(std::move(conn)) {}

    // Relative to the recorded window when one was chosen.
    Result<std::unique_ptr<PointerReader>> pointer_reader() override { return open_x11_pointer_reader(window_); }

    std::optional<PointerState> pointer() override { return query_pointer(conn_); }

    Result<MonitorRect> monitor_at(double x, double y) override {
        std::vector<MonitorChoice> all = monitors();
        if (all.empty()) {
            // Say why: a lost connection is not a server without screens.
            if (const int error = xcb_connection_has_error(conn_.get()))
                return fail("The connection to the X server failed (xcb error " + std::to_string(error) + ")");
            return fail("The X server gives no monitor and no screen size");
        }
        for (const auto& m : all)
            if (x >= m.rect.left && y >= m.rect.top && x < double(m.rect.left) + m.rect.width &&
                y < double(m.rect.top) + m.rect.height)
                return m.rect;
        for (const auto& m : all)
            if (m.primary) return m.rect;
        return all.front().rect;
    }

    Result<MonitorRect> recorded_area(const RecordSource& source) override {
        window_ = XCB_NONE;
        switch (source.kind) {
            case RecordSource::Kind::ScreenUnderPointer: return recorded_monitor();
            case RecordSource::Kind::Monitor: {
                std::string names;
                for (const auto& m : monitors()) {
                    if (m.name == source.monitor) return m.rect;
                    names += (names.empty() ? "" : ", ") + m.name;
                }
                return fail("There is no monitor named \"" + source.monitor + "\"" +
                            (names.empty() ? std::string() : " (there are " + names + ")"));
            }
            case RecordSource::Kind::Area: {
                const MonitorRect& a = source.area;
                Reply<xcb_get_geometry_reply_t> root(
                    xcb_get_geometry_reply(conn_.get(), xcb_get_geometry(conn_.get(), conn_.screen()->root), nullptr));
                if (!root) return fail("Can't read the screen's size");
                if (a.width < 2 || a.height < 2 || a.left < 0 || a.top < 0 ||
                    std::int64_t(a.left) + a.width > root->width || std::int64_t(a.top) + a.height > root->height)
                    return fail("The area " + std::to_string(a.left) + "," + std::to_string(a.top) + "," +
                                std::to_string(a.width) + "," + std::to_string(a.height) + " is not on the screen (" +
                                std::to_string(root->width) + "×" + std::to_string(root->height) + ")");
                return a;
            }
            case RecordSource::Kind::Window: {
                const auto window = window_on_root(conn_, source.window);
                if (!window || window->width < 2 || window->height < 2)
                    return fail("There is no window " + std::to_string(source.window) + " to record");
                window_ = source.window;
                return MonitorRect{0, 0, window->width, window->height};
            }
        }
        return fail("Nothing to record");
    }

    Result<std::unique_ptr<ScreenCapture>> start_capture(const MonitorRect& monitor, const CaptureSettings& settings,
                                                         FrameCallback on_frame) override {
        // X11 draws no border around a captured monitor, so both border settings mean the same.
        if (monitor.width == 0 || monitor.height == 0) return fail("The monitor has no pixels");
        Connection conn = TRY(Connection::open());
        TRY(check_pixel_format(conn));
        if (!xcb_get_extension_data(conn.get(), &xcb_shm_id)->present)
            return fail("The X server offers no shared memory (MIT-SHM)");
        auto image = TRY(SharedImage::create(conn, std::size_t(monitor.width) * monitor.height * 4));
        CaptureSettings s = settings;
        s.fps = std::max(s.fps, 1u);
        auto capture =
            std::make_unique<X11Capture>(std::move(conn), std::move(image), monitor, s, std::move(on_frame), window_);
        capture->start();
        return capture;
    }

    // RandR monitors with their names; the whole root window when RandR has none.
    std::vector<MonitorChoice> monitors() override {
        std::vector<MonitorChoice> out;
        xcb_connection_t* c = conn_.get();
        if (xcb_get_extension_data(c, &xcb_randr_id)->present) {
            Reply<xcb_randr_query_version_reply_t> version(
                xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
            if (version && (version->major_version > 1 || version->minor_version >= 5)) {
                Reply<xcb_randr_get_monitors_reply_t> reply(
                    xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, conn_.screen()->root, 1), nullptr));
                if (reply)
                    for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem;
                         xcb_randr_monitor_info_next(&it))
                        if (it.data->width > 0 && it.data->height > 0)
                            out.push_back({atom_name(conn_, it.data->name),
                                           MonitorRect{it.data->x, it.data->y, it.data->width, it.data->height},
                                           it.data->primary != 0});
            }
        }
        if (out.empty()) {
            Reply<xcb_get_geometry_reply_t> geometry(
                xcb_get_geometry_reply(c, xcb_get_geometry(c, conn_.screen()->root), nullptr));
            if (geometry && geometry->width > 0 && geometry->height > 0)
                out.push_back({"screen", MonitorRect{0, 0, geometry->width, geometry->height}, true});
        }
        return out;
    }

    // The windows the window manager lists as the user's; without one, the shown top-level windows with a title.
    std::vector<WindowChoice> windows() override {
        std::vector<xcb_window_t> ids;
        const std::string listed =
            property(conn_, conn_.screen()->root, intern(conn_, "_NET_CLIENT_LIST"), XCB_ATOM_WINDOW);
        for (std::size_t i = 0; i + 4 <= listed.size(); i += 4) {
            xcb_window_t w;
            std::memcpy(&w, listed.data() + i, 4);
            ids.push_back(w);
        }
        if (ids.empty()) {
            Reply<xcb_query_tree_reply_t> tree(
                xcb_query_tree_reply(conn_.get(), xcb_query_tree(conn_.get(), conn_.screen()->root), nullptr));
            if (tree) {
                const xcb_window_t* children = xcb_query_tree_children(tree.get());
                for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
                    Reply<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(
                        conn_.get(), xcb_get_window_attributes(conn_.get(), children[i]), nullptr));
                    if (attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE && !attributes->override_redirect)
                        ids.push_back(children[i]);
                }
            }
        }
        const xcb_atom_t net_name = intern(conn_, "_NET_WM_NAME"), utf8 = intern(conn_, "UTF8_STRING");
        std::vector<WindowChoice> out;
        for (xcb_window_t w : ids) {
            std::string title = property(conn_, w, net_name, utf8);
            if (title.empty()) title = property(conn_, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING);
            const auto rect = window_on_root(conn_, w);
            if (title.empty() || !rect) continue;
            out.push_back({w, title, *rect});
        }
        return out;
    }

private:
    Connection conn_;
    xcb_window_t window_ = XCB_NONE;  // the window chosen to record, if one was
};

// The windows under the pointer, from the top-level one down to the deepest.
std::vector<xcb_window_t> windows_under_pointer(const Connection& conn) {
    std::vector<xcb_window_t> path;
    xcb_window_t at = conn.screen()->root;
    // A window tree is never deep; the bound only guards against a tree that changes under the walk.
    for (int depth = 0; depth < 32; ++depth) {
        Reply<xcb_query_pointer_reply_t> reply(
            xcb_query_pointer_reply(conn.get(), xcb_query_pointer(conn.get(), at), nullptr));
        if (!reply || !reply->same_screen || reply->child == XCB_NONE) break;
        at = reply->child;
        path.push_back(at);
    }
    return path;
}

// The process that made a window, from the X-Resource extension; none where the server can't tell (a client
// on another machine, or a server without the extension).
std::optional<pid_t> window_process(const Connection& conn, xcb_window_t window) {
    xcb_res_client_id_spec_t spec{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    Reply<xcb_res_query_client_ids_reply_t> reply(
        xcb_res_query_client_ids_reply(conn.get(), xcb_res_query_client_ids(conn.get(), 1, &spec), nullptr));
    if (!reply) return std::nullopt;
    for (auto it = xcb_res_query_client_ids_ids_iterator(reply.get()); it.rem; xcb_res_client_id_value_next(&it)) {
        if (!(it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) ||
            xcb_res_client_id_value_value_length(it.data) < 1)
            continue;
        return pid_t(*xcb_res_client_id_value_value(it.data));
    }
    return std::nullopt;
}

class X11PointerReader final : public PointerReader {
public:
    X11PointerReader(Connection conn, xcb_window_t relative_to) : conn_(std::move(conn)), relative_to_(relative_to) {
        const xcb_query_extension_reply_t* res = xcb_get_extension_data(conn_.get(), &xcb_res_id);
        has_res_ = res && res->present;
    }
    std::optional<PointerState> read() override { return query_pointer(conn_, relative_to_); }

    // Our window may be framed by the window manager or embedded in a tray, so any window on the way down counts.
    bool over_own_window() override {
        if (!has_res_) return false;
        const pid_t self = ::getpid();
        for (xcb_window_t w : windows_under_pointer(conn_))
            if (window_process(conn_, w) == self) return true;
        return false;
    }

private:
    Connection conn_;
    xcb_window_t relative_to_ = XCB_NONE;
    bool has_res_ = false;
};

Result<std::unique_ptr<PointerReader>> open_x11_pointer_reader(xcb_window_t relative_to) {
    return std::make_unique<X11PointerReader>(TRY(Connection::open()), relative_to);
}

}  // namespace

Result<std::unique_ptr<Screen>> open_x11_screen() { return std::make_unique<X11Screen>(TRY(Connection::open())); }

Result<std::unique_ptr<PointerReader>> open_pointer_reader() { return open_x11_pointer_reader(XCB_NONE); }

}  // namespace pellumo
