/*
 * Receives the screen as a PipeWire video stream on PipeWire's own thread and hands the newest
 * picture, as BGRA, and the pointer's position to the recorder's thread. open() connects, through
 * a given remote descriptor or the default server, offers the accepted formats and waits until a
 * format arrives or the stream ends. on_param then sizes the pictures and asks for buffers,
 * on_process keeps only the newest buffer, and take_picture converts it into incoming and swaps it
 * into picture. with_latest swaps picture into reading, so the lock only ever guards swaps and
 * small fields. reach_pipewire separately checks that a server answers one round trip in time.
 */
#include "capture/wayland/pipewire_stream.h"

#include <libyuv.h>
#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

namespace pellumo {
namespace {

constexpr std::uint32_t kCursorSide = 64;  // the largest pointer picture we make room for

// pw_init runs once per process, however many streams or probes are made and from whichever
// threads.
void init_pipewire_once() {
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

}  // namespace

// PipeWire's callbacks get a pointer to this, so it must outlive the stream and its listeners.
struct PipeWireStream::State {
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_stream* stream = nullptr;
    spa_hook stream_listener{};
    spa_hook core_listener{};

    std::mutex mutex;  // guards everything below, shared with PipeWire's thread
    std::condition_variable changed;
    // Set by the first parsed format; from then on width and height stay fixed for the stream.
    bool formatted = false;
    spa_video_format format = SPA_VIDEO_FORMAT_UNKNOWN;
    std::uint32_t width = 0, height = 0;
    // Three pictures (BGRA, rows of width * 4 bytes) change hands by swapping, so that neither
    // thread holds the lock while it copies or encodes: PipeWire's thread fills `incoming` (its
    // own), the newest complete one is `picture`, and the recorder reads `reading` (its own).
    std::vector<std::uint8_t> incoming, picture, reading;
    // Counts the pictures completed so far; with_latest compares it with taken to see whether
    // picture holds something newer than reading.
    std::uint64_t pictures = 0;
    std::uint64_t taken = 0;  // the picture `reading` holds; the recorder's own
    std::optional<StreamPointer> pointer;
    // The first reason the stream stopped; later reasons are dropped.
    std::optional<Error> ended;

    // Keeps only the first error and wakes open(), which may still be waiting for a format.
    void end(Error error) {
        std::lock_guard lock(mutex);
        if (!ended) ended = std::move(error);
        changed.notify_all();
    }

    // Only a fall back to unconnected from another state counts as the desktop ending the share;
    // an unconnected stream that was never connected is ignored.
    static void on_state(void* data, pw_stream_state old, pw_stream_state state, const char* error) {
        auto* s = static_cast<State*>(data);
        if (state == PW_STREAM_STATE_ERROR)
            s->end(Error(std::string("The screen's stream failed: ") + (error ? error : "no reason given")));
        else if (state == PW_STREAM_STATE_UNCONNECTED && old != PW_STREAM_STATE_UNCONNECTED)
            s->end(Error("The desktop stopped sharing the screen"));
    }

    static void on_param(void* data, std::uint32_t id, const spa_pod* param) {
        auto* s = static_cast<State*>(data);
        // Only a format change matters here; other params and a cleared format (null) are skipped.
        if (!param || id != SPA_PARAM_Format) return;
        spa_video_info_raw info{};
        std::uint32_t media_type = 0, media_subtype = 0;
        if (spa_format_parse(param, &media_type, &media_subtype) < 0 || media_type != SPA_MEDIA_TYPE_video ||
            media_subtype != SPA_MEDIA_SUBTYPE_raw || spa_format_video_raw_parse(param, &info) < 0)
            return;
        {
            std::lock_guard lock(s->mutex);
            if (s->formatted && (info.size.width != s->width || info.size.height != s->height)) {
                // The encoder's size is fixed for the take: what was recorded is kept, and the take ends.
                if (!s->ended) s->ended = Error("The monitor's size changed");
                s->changed.notify_all();
                return;
            }
            s->format = info.format;
            s->width = info.size.width;
            s->height = info.size.height;
            // incoming and picture get the full size at once; reading starts empty and gets its
            // size through the first swap in with_latest.
            s->incoming.assign(std::size_t(s->width) * s->height * 4, 0);
            s->picture.assign(s->incoming.size(), 0);
            s->formatted = true;
            s->changed.notify_all();
        }
        // With the format fixed, the stream is told what buffers it may use: plain memory or memfd
        // data, a header meta that marks corrupted frames, and room for the pointer.
        std::uint8_t buffer[1024];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        const spa_pod* params[3];
        params[0] = static_cast<const spa_pod*>(
            spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
                                       SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))));
        params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
            SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
        // Room for a 64 by 64 BGRA pointer bitmap after both headers (64 * 64 * 4 = 16384 bytes);
        // the range lets the server send as little as the position alone.
        const int cursor_size = int(sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) + kCursorSide * kCursorSide * 4);
        params[2] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Cursor),
            SPA_PARAM_META_size, SPA_POD_CHOICE_RANGE_Int(cursor_size, int(sizeof(spa_meta_cursor)), cursor_size)));
        pw_stream_update_params(s->stream, params, 3);
    }

    // Runs on PipeWire's thread for each batch of ready buffers; every dequeued buffer is queued
    // back before returning.
    static void on_process(void* data) {
        auto* s = static_cast<State*>(data);
        // Only the newest buffer matters; older ones waiting go straight back.
        pw_buffer* newest = nullptr;
        while (pw_buffer* b = pw_stream_dequeue_buffer(s->stream)) {
            if (newest) {
                // An older buffer's pointer is read before it goes back, so a move shown only
                // there is not lost; the newest buffer's position is read last and wins.
                s->take_pointer(newest);  // a pointer move in an older buffer still counts
                pw_stream_queue_buffer(s->stream, newest);
            }
            newest = b;
        }
        if (!newest) return;
        s->take_pointer(newest);
        s->take_picture(newest);
        pw_stream_queue_buffer(s->stream, newest);
    }

    void take_pointer(pw_buffer* b) {
        auto* cursor = static_cast<spa_meta_cursor*>(
            spa_buffer_find_meta_data(b->buffer, SPA_META_Cursor, sizeof(spa_meta_cursor)));
        // A buffer without a valid cursor leaves the last known pointer as it was.
        if (!cursor || !spa_meta_cursor_is_valid(cursor)) return;
        std::lock_guard lock(mutex);
        StreamPointer p{double(cursor->position.x), double(cursor->position.y), 0, 0};
        // A bitmap offset inside the cursor header means no bitmap, and so no hotspot, came this
        // time: the previous hotspot is kept, or zero when there is none.
        if (cursor->bitmap_offset >= sizeof(spa_meta_cursor)) {
            p.hotspot_x = cursor->hotspot.x;
            p.hotspot_y = cursor->hotspot.y;
        } else if (pointer) {
            p.hotspot_x = pointer->hotspot_x;
            p.hotspot_y = pointer->hotspot_y;
        }
        pointer = p;
    }

    void take_picture(pw_buffer* b) {
        if (b->buffer->n_datas < 1) return;
        const spa_data& d = b->buffer->datas[0];
        // Empty, unmapped or corrupted buffers are skipped, so picture keeps the last good frame.
        if (!d.data || !d.chunk || d.chunk->size == 0 || (d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED)) return;
        auto* header = static_cast<spa_meta_header*>(
            spa_buffer_find_meta_data(b->buffer, SPA_META_Header, sizeof(spa_meta_header)));
        if (header && (header->flags & SPA_META_HEADER_FLAG_CORRUPTED)) return;
        std::uint32_t width = 0, height = 0;
        spa_video_format format = SPA_VIDEO_FORMAT_UNKNOWN;
        {
            std::lock_guard lock(mutex);
            // Pictures stop once the stream has ended, which also covers a size change refused in
            // on_param.
            if (!formatted || ended) return;
            width = this->width, height = this->height, format = this->format;
        }
        // A stride of zero means rows packed at width * 4 bytes; 1920 wide gives 7680.
        const std::uint32_t stride = d.chunk->stride > 0 ? std::uint32_t(d.chunk->stride) : width * 4;
        const std::size_t offset = d.chunk->offset % std::max<std::uint32_t>(d.maxsize, 1);
        // The last row must end within the data: at 1920 by 1080 with stride 7680 and offset 0,
        // 7680 * 1079 + 7680 = 8294400 bytes must fit in maxsize, or the buffer is skipped.
        if (offset + std::size_t(stride) * (height - 1) + width * 4 > d.maxsize) return;
        const auto* src = static_cast<const std::uint8_t*>(d.data) + offset;
        // The recorder's first swap hands back a buffer that was never filled.
        incoming.resize(std::size_t(width) * height * 4);
        std::uint8_t* dst = incoming.data();
        const int w = int(width), h = int(height), dst_stride = int(width * 4);
        // BGRx and BGRA already match the BGRA layout and are copied row by row; the RGB orders
        // have red and blue swapped; any other format leaves picture untouched.
        switch (format) {
            case SPA_VIDEO_FORMAT_BGRx:
            case SPA_VIDEO_FORMAT_BGRA: libyuv::ARGBCopy(src, int(stride), dst, dst_stride, w, h); break;
            case SPA_VIDEO_FORMAT_RGBx:
            case SPA_VIDEO_FORMAT_RGBA:
                // libyuv names formats by their order in a little-endian word: "ABGR" is R, G, B, A in memory.
                libyuv::ABGRToARGB(src, int(stride), dst, dst_stride, w, h);
                break;
            default: return;
        }
        // The filled buffer becomes the newest picture and the old one becomes the next incoming;
        // no pixels are copied under the lock.
        std::lock_guard lock(mutex);
        std::swap(incoming, picture);
        ++pictures;
    }

    // Only errors on the core itself end the stream; errors about other objects are ignored.
    static void on_core_error(void* data, std::uint32_t id, int, int res, const char* message) {
        if (id != PW_ID_CORE) return;
        static_cast<State*>(data)->end(
            Error(std::string("The connection to PipeWire failed: ") + (message ? message : spa_strerror(res))));
    }

    // The loop's thread stops first, so no callback runs while the stream, core and context it
    // uses are destroyed, in reverse order of creation.
    ~State() {
        if (loop) pw_thread_loop_stop(loop);
        if (stream) pw_stream_destroy(stream);
        if (core) pw_core_disconnect(core);
        if (context) pw_context_destroy(context);
        if (loop) pw_thread_loop_destroy(loop);
    }
};

// Fails when the thread, context, connection or stream can't be made, when the stream ends before
// a format arrives, or when no format comes within limit; on success the size is fixed for the
// object's life.
Result<std::unique_ptr<PipeWireStream>> PipeWireStream::open(platform::Fd remote, std::uint32_t node, std::uint32_t fps,
                                                             std::chrono::milliseconds limit) {
    init_pipewire_once();
    std::unique_ptr<PipeWireStream> self(new PipeWireStream());
    self->state_ = std::make_unique<State>();
    State& s = *self->state_;
    s.loop = pw_thread_loop_new("pellumo-pipewire", nullptr);
    if (!s.loop) return fail("Can't start PipeWire's thread");
    s.context = pw_context_new(pw_thread_loop_get_loop(s.loop), nullptr, 0);
    if (!s.context) return fail("Can't create a PipeWire context");
    // The thread runs from here on, so every call below that touches PipeWire objects is made with
    // the loop's lock held.
    if (pw_thread_loop_start(s.loop) < 0) return fail("Can't start PipeWire's thread");

    // The event tables are static because PipeWire keeps pointers to them for as long as the
    // listeners live.
    static const pw_core_events core_events = [] {
        pw_core_events e{};
        e.version = PW_VERSION_CORE_EVENTS;
        e.error = State::on_core_error;
        return e;
    }();
    static const pw_stream_events stream_events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.state_changed = State::on_state;
        e.param_changed = State::on_param;
        e.process = State::on_process;
        return e;
    }();

    pw_thread_loop_lock(s.loop);
    auto unlock = [&] { pw_thread_loop_unlock(s.loop); };
    if (remote.is_open()) {
        // PipeWire owns the descriptor it is given.
        const int fd = ::dup(remote.get());
        s.core = fd >= 0 ? pw_context_connect_fd(s.context, fd, nullptr, 0) : nullptr;
    } else {
        s.core = pw_context_connect(s.context, nullptr, 0);
    }
    if (!s.core) {
        // errno is saved before unlocking, which could overwrite it.
        const int err = errno;
        unlock();
        return fail("Can't connect to PipeWire: " + errno_text(err));
    }
    pw_core_add_listener(s.core, &s.core_listener, &core_events, &s);
    s.stream = pw_stream_new(s.core, "Pellumo",
                             pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                               PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    if (!s.stream) {
        unlock();
        return fail("Can't create a PipeWire stream");
    }
    pw_stream_add_listener(s.stream, &s.stream_listener, &stream_events, &s);

    std::uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    // The server chooses within these ranges: any size up to 16384 on a side, a variable frame
    // rate (0/1), and a maximum rate that defaults to the fps asked for.
    spa_rectangle size_default{1920, 1080}, size_min{1, 1}, size_max{16384, 16384};
    spa_fraction rate_default{0, 1}, rate_min{0, 1}, rate_max{1000, 1};
    spa_fraction max_default{fps, 1}, max_min{1, 1}, max_max{1000, 1};
    const spa_pod* params[1];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                               SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA),
        SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&size_default, &size_min, &size_max),
        SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&rate_default, &rate_min, &rate_max),
        SPA_FORMAT_VIDEO_maxFramerate, SPA_POD_CHOICE_RANGE_Fraction(&max_default, &max_min, &max_max)));
    // AUTOCONNECT links the stream to the given node; MAP_BUFFERS maps memfd data into d.data,
    // which take_picture reads.
    const int connected =
        pw_stream_connect(s.stream, PW_DIRECTION_INPUT, node,
                          pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
    // The lock is released before waiting, so the loop's thread can deliver the format.
    unlock();
    if (connected < 0) return fail(std::string("Can't connect to the screen's stream: ") + spa_strerror(connected));

    std::unique_lock lock(s.mutex);
    // Wakes on a format, on an error, or when limit passes; an ended stream wins over a format
    // that came with it.
    if (!s.changed.wait_for(lock, limit, [&] { return s.formatted || s.ended; }))
        return fail("The screen's stream sent no picture format in time");
    if (s.ended) return fail(*s.ended);
    self->width_ = s.width;
    self->height_ = s.height;
    return self;
}

PipeWireStream::~PipeWireStream() = default;

// Connects, sends one sync and waits up to limit for its done event or a core error.
Result<void> reach_pipewire(std::chrono::milliseconds limit) {
    init_pipewire_once();
    // A connection and one round trip: a stopped server refuses the connection, a stuck one never answers.
    struct Probe {
        pw_thread_loop* loop = nullptr;
        pw_context* context = nullptr;
        pw_core* core = nullptr;
        spa_hook listener{};
        std::mutex mutex;
        std::condition_variable changed;
        int seq = 0;
        bool answered = false;
        std::optional<std::string> error;
        // Same order as State's destructor: the thread stops before the objects its callbacks use
        // go away.
        ~Probe() {
            if (loop) pw_thread_loop_stop(loop);
            if (core) pw_core_disconnect(core);
            if (context) pw_context_destroy(context);
            if (loop) pw_thread_loop_destroy(loop);
        }
    } probe;
    probe.loop = pw_thread_loop_new("pellumo-pipewire", nullptr);
    if (!probe.loop) return fail("Can't start PipeWire's thread");
    probe.context = pw_context_new(pw_thread_loop_get_loop(probe.loop), nullptr, 0);
    if (!probe.context) return fail("Can't create a PipeWire context");
    if (pw_thread_loop_start(probe.loop) < 0) return fail("Can't start PipeWire's thread");
    static const pw_core_events events = [] {
        pw_core_events e{};
        e.version = PW_VERSION_CORE_EVENTS;
        e.done = [](void* data, std::uint32_t id, int seq) {
            auto* p = static_cast<Probe*>(data);
            std::lock_guard lock(p->mutex);
            // Only the done event answering this probe's own sync counts as an answer.
            if (id == PW_ID_CORE && seq == p->seq) p->answered = true;
            p->changed.notify_all();
        };
        e.error = [](void* data, std::uint32_t id, int, int res, const char* message) {
            auto* p = static_cast<Probe*>(data);
            if (id != PW_ID_CORE) return;
            std::lock_guard lock(p->mutex);
            if (!p->error) p->error = message ? message : spa_strerror(res);
            p->changed.notify_all();
        };
        return e;
    }();
    pw_thread_loop_lock(probe.loop);
    probe.core = pw_context_connect(probe.context, nullptr, 0);
    // errno is taken right after the connect call, before anything else can change it.
    const int err = errno;
    if (probe.core) {
        pw_core_add_listener(probe.core, &probe.listener, &events, &probe);
        std::lock_guard lock(probe.mutex);
        // seq is stored under the mutex, so a done event that arrives quickly is compared against
        // the right number.
        probe.seq = pw_core_sync(probe.core, PW_ID_CORE, 0);
    }
    pw_thread_loop_unlock(probe.loop);
    if (!probe.core) return fail(errno_text(err));
    std::unique_lock lock(probe.mutex);
    // Returns on an answer or an error; when limit passes first, the server counts as stuck.
    if (!probe.changed.wait_for(lock, limit, [&] { return probe.answered || probe.error; }))
        return fail("it did not answer in time");
    if (probe.error) return fail(*probe.error);
    return {};
}

// Returns false until the first picture exists. When a newer picture has arrived, it is swapped
// into reading; otherwise the one already in reading is handed over again. use runs without the
// lock, since reading belongs to this thread.
bool PipeWireStream::with_latest(const std::function<void(const Frame&)>& use) {
    State& s = *state_;
    {
        std::lock_guard lock(s.mutex);
        if (s.pictures == 0) return false;
        if (s.pictures != s.taken) {
            std::swap(s.picture, s.reading);
            s.taken = s.pictures;
        }
    }
    // The size never changes: a new size ends the stream before any picture of it is kept.
    use(Frame{s.reading.data(), width_, height_, width_ * 4, 0});
    return true;
}

std::uint64_t PipeWireStream::pictures() const {
    std::lock_guard lock(state_->mutex);
    return state_->pictures;
}

std::optional<StreamPointer> PipeWireStream::pointer() const {
    std::lock_guard lock(state_->mutex);
    return state_->pointer;
}

std::optional<Error> PipeWireStream::ended() const {
    std::lock_guard lock(state_->mutex);
    return state_->ended;
}

namespace {

// Takes the position from the stream's cursor data and the buttons from the kernel's devices; with
// no buttons both read as released, and with no position yet nothing is returned.
class StreamPointerReader final : public PointerReader {
public:
    StreamPointerReader(std::shared_ptr<const PipeWireStream> stream, std::shared_ptr<const InputButtons> buttons)
        : stream_(std::move(stream)), buttons_(std::move(buttons)) {}
    std::optional<PointerState> read() override {
        auto p = stream_->pointer();
        if (!p) return std::nullopt;
        PointerState state{p->x, p->y, false, false};
        if (buttons_) std::tie(state.left, state.right) = buttons_->read();
        return state;
    }

private:
    std::shared_ptr<const PipeWireStream> stream_;
    std::shared_ptr<const InputButtons> buttons_;
};

}  // namespace

// Either argument is shared, so the stream and the buttons stay alive as long as the reader does.
std::unique_ptr<PointerReader> stream_pointer_reader(std::shared_ptr<const PipeWireStream> stream,
                                                     std::shared_ptr<const InputButtons> buttons) {
    return std::make_unique<StreamPointerReader>(std::move(stream), std::move(buttons));
}

}  // namespace pellumo
