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
            if (error == XCB_CONN_CLOSED_INVALID_SCREEN) return none("the X display \"" + name + "\" has no such screen");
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

std::optional<PointerState> query_pointer(const Connection& conn) {
    Reply<xcb_query_pointer_reply_t> reply(
        xcb_query_pointer_reply(conn.get(), xcb_query_pointer(conn.get(), conn.screen()->root), nullptr));
    // On another X screen of the same display the position is not on our root window.
    if (!reply || !reply->same_screen) return std::nullopt;
    return PointerState{double(reply->root_x), double(reply->root_y), (reply->mask & XCB_BUTTON_MASK_1) != 0,
                        (reply->mask & XCB_BUTTON_MASK_3) != 0};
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
    X11Capture(Connection conn, std::unique_ptr<SharedImage> image, MonitorRect monitor, CaptureSettings settings,
               FrameCallback on_frame)
        : conn_(std::move(conn)), image_(std::move(image)), monitor_(monitor), settings_(settings),
          on_frame_(std::move(on_frame)) {}

    ~X11Capture() override { (void)stop(); }

    void start() {
        clock_.emplace(settings_.fps, [this](std::int64_t timestamp) { return grab(timestamp); });
    }

    bool ended() const override { return clock_ && clock_->ended(); }

    Result<void> stop() override { return clock_ ? clock_->stop() : Result<void>{}; }

private:
    // The part of the monitor that the screen still has: all of it, unless a screen mode change
    // made the screen smaller (the rest of the picture is then black).
    MonitorRect visible_part() {
        Reply<xcb_get_geometry_reply_t> geometry(
            xcb_get_geometry_reply(conn_.get(), xcb_get_geometry(conn_.get(), conn_.screen()->root), nullptr));
        if (!geometry) return MonitorRect{monitor_.left, monitor_.top, 0, 0};
        const std::int64_t right = std::min<std::int64_t>(std::int64_t(monitor_.left) + monitor_.width, geometry->width);
        const std::int64_t bottom = std::min<std::int64_t>(std::int64_t(monitor_.top) + monitor_.height, geometry->height);
        const std::int64_t left = std::max<std::int64_t>(monitor_.left, 0), top = std::max<std::int64_t>(monitor_.top, 0);
        return MonitorRect{std::int32_t(left), std::int32_t(top), std::uint32_t(std::max<std::int64_t>(right - left, 0)),
                    std::uint32_t(std::max<std::int64_t>(bottom - top, 0))};
    }

    Result<void> grab(std::int64_t timestamp) {
        // While the screen is smaller than the monitor was, look now and then whether it grew back.
        if (part_ != monitor_ && ++frames_since_check_ >= settings_.fps / 2 + 1) {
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
            part_ = visible_part();
            frames_since_check_ = 0;
        }
        if (refused) return fail(*refused);
        // The copied part lies at the monitor's top-left; the encoder puts it on black.
        const bool empty = part_.width == 0 || part_.height == 0;
        const Frame frame{image_->data(), empty ? 0 : part_.width, empty ? 0 : part_.height, part_.width * 4, timestamp};
        return on_frame_(frame);
    }

    Connection conn_;
    std::unique_ptr<SharedImage> image_;
    MonitorRect monitor_;
    CaptureSettings settings_;
    FrameCallback on_frame_;
    MonitorRect part_ = monitor_;  // what is copied of the monitor; the capture's thread's own
    std::uint32_t frames_since_check_ = 0;
    std::optional<FrameClock> clock_;  // last: it stops before what it grabs with goes
};

class X11Screen final : public Screen {
public:
    explicit X11Screen(Connection conn) : conn_(std::move(conn)) {}

    Result<std::unique_ptr<PointerReader>> pointer_reader() override { return open_pointer_reader(); }

    std::optional<PointerState> pointer() override { return query_pointer(conn_); }

    std::optional<MonitorRect> monitor_at(double x, double y) override {
        std::vector<std::pair<MonitorRect, bool>> monitors = read_monitors();
        if (monitors.empty()) return std::nullopt;
        for (const auto& [r, primary] : monitors)
            if (x >= r.left && y >= r.top && x < double(r.left) + r.width && y < double(r.top) + r.height) return r;
        for (const auto& [r, primary] : monitors)
            if (primary) return r;
        return monitors.front().first;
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
        auto capture = std::make_unique<X11Capture>(std::move(conn), std::move(image), monitor, s, std::move(on_frame));
        capture->start();
        return capture;
    }

private:
    // RandR monitors with their primary flag; the whole root window when RandR has none.
    std::vector<std::pair<MonitorRect, bool>> read_monitors() {
        std::vector<std::pair<MonitorRect, bool>> out;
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
                            out.push_back({MonitorRect{it.data->x, it.data->y, it.data->width, it.data->height},
                                           it.data->primary != 0});
            }
        }
        if (out.empty()) {
            Reply<xcb_get_geometry_reply_t> geometry(
                xcb_get_geometry_reply(c, xcb_get_geometry(c, conn_.screen()->root), nullptr));
            if (geometry && geometry->width > 0 && geometry->height > 0)
                out.push_back({MonitorRect{0, 0, geometry->width, geometry->height}, true});
        }
        return out;
    }

    Connection conn_;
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
    explicit X11PointerReader(Connection conn) : conn_(std::move(conn)) {
        const xcb_query_extension_reply_t* res = xcb_get_extension_data(conn_.get(), &xcb_res_id);
        has_res_ = res && res->present;
    }
    std::optional<PointerState> read() override { return query_pointer(conn_); }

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
    bool has_res_ = false;
};

}  // namespace

Result<std::unique_ptr<Screen>> open_x11_screen() {
    return std::make_unique<X11Screen>(TRY(Connection::open()));
}

Result<std::unique_ptr<PointerReader>> open_pointer_reader() {
    return std::make_unique<X11PointerReader>(TRY(Connection::open()));
}

}  // namespace pellumo
