/*
 * Runs a PipeWire video source on its own thread loop. The constructor connects, offers one format
 * and size, and starts a timer whose ticks fill a buffer with the solid pixel and attach header
 * and cursor metadata. All PipeWire state lives in State, which the loop's callbacks receive as
 * their data pointer. node() and resize() lock the thread loop before touching the stream, while
 * move_pointer() shares the pointer fields with on_tick under State's own mutex. The constructor
 * returns only once the stream has a node id.
 */
#include "testing/picture_source.h"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace pellumo::testing {

struct PictureSource::State {
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_stream* stream = nullptr;
    spa_hook listener{};
    // Calls on_tick on the loop thread; it is made after the stream connects.
    spa_source* timer = nullptr;

    // Read by format_param and on_tick. width and height change only in resize(), under the loop
    // lock, so the loop thread never sees one without the other.
    std::uint32_t format = 0, width = 0, height = 0;
    std::array<std::uint8_t, 4> pixel{};
    std::mutex mutex;  // guards the pointer
    bool pointer_set = false;
    std::int32_t x = 0, y = 0, hotspot_x = 0, hotspot_y = 0;
    // Counts pictures sent; each one's header gets the next number.
    std::uint32_t seq = 0;

    // The EnumFormat offer: raw video in `format` at exactly width x height, at a variable rate
    // (0/1) of at most 30 pictures a second. The pod lives in the builder's memory, so that memory
    // must outlive the call that passes it on.
    const spa_pod* format_param(spa_pod_builder* b) {
        spa_rectangle size{width, height};
        spa_fraction rate{0, 1}, max{30, 1};
        return static_cast<const spa_pod*>(spa_pod_builder_add_object(
            b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
            SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format, SPA_POD_Id(format),
            SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size), SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate),
            SPA_FORMAT_VIDEO_maxFramerate, SPA_POD_Fraction(&max)));
    }

    // Runs when the consumer settles a format; other params, and formats that don't parse as raw
    // video, are ignored. The reply sizes buffers at 4 bytes a pixel: 320x180 gives a stride of
    // 1280 and 230400 bytes a buffer, 2 to 8 buffers (4 preferred) of one block each.
    static void on_param(void* data, std::uint32_t id, const spa_pod* param) {
        auto* s = static_cast<State*>(data);
        if (!param || id != SPA_PARAM_Format) return;
        spa_video_info_raw info{};
        if (spa_format_video_raw_parse(param, &info) < 0) return;
        const int stride = int(info.size.width * 4);
        std::uint8_t buffer[1024];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        const spa_pod* params[3];
        params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
            SPA_POD_CHOICE_RANGE_Int(4, 2, 8), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size,
            SPA_POD_Int(stride * int(info.size.height)), SPA_PARAM_BUFFERS_stride, SPA_POD_Int(stride)));
        // A header meta, so that on_tick can number each picture.
        params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
            SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
        // Room for the cursor struct, its bitmap header and a 64x64 picture at 4 bytes a pixel,
        // though on_tick writes only a 1x1 picture.
        const int cursor = int(sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) + 64 * 64 * 4);
        params[2] = static_cast<const spa_pod*>(
            spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
                                       SPA_POD_Id(SPA_META_Cursor), SPA_PARAM_META_size, SPA_POD_Int(cursor)));
        pw_stream_update_params(s->stream, params, 3);
    }

    // One picture a tick: the solid colour, and the pointer as it is now.
    static void on_tick(void* data, std::uint64_t) {
        auto* s = static_cast<State*>(data);
        // With no free buffer, this tick's picture is skipped.
        pw_buffer* b = pw_stream_dequeue_buffer(s->stream);
        if (!b) return;
        spa_data& d = b->buffer->datas[0];
        if (d.data) {
            const std::uint32_t stride = s->width * 4;
            auto* p = static_cast<std::uint8_t*>(d.data);
            // Fills pixel by pixel but stops at the mapped size, so a buffer smaller than the
            // current size (as after resize()) is only partly filled, and chunk->size is capped to
            // match.
            for (std::uint32_t i = 0; i < s->width * s->height && (i + 1) * 4 <= d.maxsize; ++i)
                std::memcpy(p + i * 4, s->pixel.data(), 4);
            d.chunk->offset = 0;
            d.chunk->stride = int(stride);
            d.chunk->size = std::min(stride * s->height, d.maxsize);
        }
        if (auto* h = static_cast<spa_meta_header*>(
                spa_buffer_find_meta_data(b->buffer, SPA_META_Header, sizeof(spa_meta_header)))) {
            // No timestamp is given (-1), and seq goes up by one for each picture that has a
            // header.
            h->pts = -1;
            h->flags = 0;
            h->seq = s->seq++;
        }
        if (auto* c = static_cast<spa_meta_cursor*>(
                spa_buffer_find_meta_data(b->buffer, SPA_META_Cursor, sizeof(spa_meta_cursor)))) {
            std::lock_guard lock(s->mutex);
            // The cursor id is 0 until move_pointer() is first called and 1 after. The fields are
            // copied under the mutex, so a move half done is never sent.
            c->id = s->pointer_set ? 1 : 0;
            c->flags = 0;
            c->position = spa_point{s->x, s->y};
            c->hotspot = spa_point{s->hotspot_x, s->hotspot_y};
            c->bitmap_offset = 0;
            // A pointer picture with its hotspot, as desktops send when the pointer's look changes.
            auto* meta = spa_buffer_find_meta(b->buffer, SPA_META_Cursor);
            // bitmap_offset stays 0, meaning no picture, unless a pointer was set and the meta
            // holds both headers. The picture goes right after the cursor struct, and its one
            // pixel is four 0xff bytes.
            if (s->pointer_set && meta && meta->size >= sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap)) {
                c->bitmap_offset = sizeof(spa_meta_cursor);
                auto* bitmap = SPA_PTROFF(c, c->bitmap_offset, spa_meta_bitmap);
                bitmap->format = SPA_VIDEO_FORMAT_BGRA;
                bitmap->size = spa_rectangle{1, 1};
                bitmap->stride = 4;
                bitmap->offset = sizeof(spa_meta_bitmap);
                std::memset(SPA_PTROFF(bitmap, bitmap->offset, void), 0xff, 4);
            }
        }
        // Queued back whether or not it held data, so every dequeued buffer returns to the stream.
        pw_stream_queue_buffer(s->stream, b);
    }

    // Teardown runs in the reverse order of setup. The loop thread is stopped first, so no
    // callback runs while the timer, stream, core and context are destroyed.
    ~State() {
        if (loop) pw_thread_loop_stop(loop);
        if (timer) pw_loop_destroy_source(pw_thread_loop_get_loop(loop), timer);
        if (stream) pw_stream_destroy(stream);
        if (core) pw_core_disconnect(core);
        if (context) pw_context_destroy(context);
        if (loop) pw_thread_loop_destroy(loop);
    }
};

PictureSource::PictureSource(std::uint32_t spa_format, std::uint32_t width, std::uint32_t height,
                             std::array<std::uint8_t, 4> pixel)
    : state_(std::make_unique<State>()) {
    // pw_init comes before any other PipeWire call.
    pw_init(nullptr, nullptr);
    State& s = *state_;
    s.format = spa_format;
    s.width = width;
    s.height = height;
    s.pixel = pixel;
    s.loop = pw_thread_loop_new("test-source", nullptr);
    s.context = pw_context_new(pw_thread_loop_get_loop(s.loop), nullptr, 0);
    // The loop runs from here on, so every PipeWire call below is made under its lock, up to the
    // unlock at the end.
    pw_thread_loop_start(s.loop);
    pw_thread_loop_lock(s.loop);
    s.core = pw_context_connect(s.context, nullptr, 0);
    // The lock is released before throwing; state_ is then destroyed, which tears down what was
    // made so far.
    if (!s.core) {
        pw_thread_loop_unlock(s.loop);
        throw std::runtime_error("The picture source can't connect to PipeWire");
    }
    // One static event table serves every source; each listener gets its own State through the
    // data pointer.
    static const pw_stream_events events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.param_changed = State::on_param;
        return e;
    }();
    s.stream = pw_stream_new(s.core, "pellumo-test-source",
                             pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_MEDIA_TYPE, "Video",
                                               PW_KEY_MEDIA_CATEGORY, "Capture", nullptr));
    pw_stream_add_listener(s.stream, &s.listener, &events, &s);
    std::uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const spa_pod* params[1] = {s.format_param(&b)};
    // DRIVER lets this stream pace its own graph, and MAP_BUFFERS maps buffer memory so that
    // on_tick can write through d.data.
    pw_stream_connect(s.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                      pw_stream_flags(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
    s.timer = pw_loop_add_timer(pw_thread_loop_get_loop(s.loop), State::on_tick, &s);
    // The first tick comes after 1 ns and the rest every 33,333,333 ns, about 30 a second; false
    // makes these times relative.
    timespec first{0, 1}, every{0, 33'333'333};
    pw_loop_update_timer(pw_thread_loop_get_loop(s.loop), s.timer, &first, &every, false);
    pw_thread_loop_unlock(s.loop);
    // Polls node() every 25 ms for up to 200 tries, about 5 seconds, because the id exists only
    // once the server has taken the stream.
    for (int attempt = 0; node() == SPA_ID_INVALID; ++attempt) {
        if (attempt == 200) throw std::runtime_error("The picture source got no node");
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
}

PictureSource::~PictureSource() = default;

// Locked because the stream belongs to the loop thread; the id is SPA_ID_INVALID until the server
// assigns a node.
std::uint32_t PictureSource::node() const {
    pw_thread_loop_lock(state_->loop);
    const std::uint32_t id = pw_stream_get_node_id(state_->stream);
    pw_thread_loop_unlock(state_->loop);
    return id;
}

void PictureSource::move_pointer(std::int32_t x, std::int32_t y, std::int32_t hotspot_x, std::int32_t hotspot_y) {
    std::lock_guard lock(state_->mutex);
    state_->pointer_set = true;
    state_->x = x;
    state_->y = y;
    state_->hotspot_x = hotspot_x;
    state_->hotspot_y = hotspot_y;
}

// Only the offer changes here. The consumer's new format comes back through on_param, which sizes
// the buffers again.
void PictureSource::resize(std::uint32_t width, std::uint32_t height) {
    pw_thread_loop_lock(state_->loop);
    state_->width = width;
    state_->height = height;
    std::uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const spa_pod* params[1] = {state_->format_param(&b)};
    pw_stream_update_params(state_->stream, params, 1);
    pw_thread_loop_unlock(state_->loop);
}

}  // namespace pellumo::testing
