#include "capture/microphone.h"

#include <pulse/pulseaudio.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pellumo {

struct Microphone::Stream {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
    std::string source;  // the default source's name
    pa_sample_spec spec{};
    std::optional<PcmConverter> converter;  // belongs to the read callback once started
    std::shared_ptr<Queue<HeardSound>> sound = std::make_shared<Queue<HeardSound>>();
    bool connected = false;
    bool stopping = false;  // under the loop's lock
    bool gap = true;        // the read callback's own: the next chunk follows a gap
    std::mutex lost_mutex;
    std::optional<std::chrono::steady_clock::time_point> lost;

    ~Stream() {
        if (loop) pa_threaded_mainloop_stop(loop);
        if (stream) {
            if (connected) pa_stream_disconnect(stream);
            pa_stream_unref(stream);
        }
        if (context) {
            pa_context_disconnect(context);
            pa_context_unref(context);
        }
        if (loop) pa_threaded_mainloop_free(loop);
    }

    void wake() { pa_threaded_mainloop_signal(loop, 0); }

    // Runs an operation to its end; the loop's lock is held.
    void wait_for(pa_operation* op) {
        if (!op) return;
        while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop);
        pa_operation_unref(op);
    }

    // When the oldest sound not yet read was heard: the stream's latency counts what waits in
    // its buffer and what the source itself still holds.
    std::optional<std::chrono::steady_clock::time_point> heard_at() {
        pa_usec_t latency = 0;
        int negative = 0;
        const auto now = std::chrono::steady_clock::now();
        if (pa_stream_get_latency(stream, &latency, &negative) != 0) return std::nullopt;
        const auto usec = std::chrono::microseconds(latency);
        return negative ? now + usec : now - usec;
    }

    // On the sound server's thread: every delivered buffer becomes one chunk. A hole in the
    // stream (the server lost sound) becomes silence of its length, so what follows keeps its place.
    void on_readable() {
        const void* data = nullptr;
        std::size_t bytes = 0;
        while (pa_stream_readable_size(stream) > 0) {
            const auto start = heard_at();
            if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
            const std::size_t frame_bytes = pa_frame_size(&spec);
            SoundChunk pcm;
            if (spec.format == PA_SAMPLE_S16LE) {
                if (data)
                    pcm = converter->convert(std::span(static_cast<const std::int16_t*>(data), bytes / 2));
                else
                    pcm = converter->convert(std::vector<std::int16_t>(bytes / frame_bytes * spec.channels));
            } else {
                if (data)
                    pcm = converter->convert(std::span(static_cast<const float*>(data), bytes / 4));
                else
                    pcm = converter->convert(std::vector<float>(bytes / frame_bytes * spec.channels));
            }
            sound->push({std::move(pcm), start, std::exchange(gap, false)});
            pa_stream_drop(stream);
        }
    }

    void on_stream_state() {
        const pa_stream_state_t state = pa_stream_get_state(stream);
        if ((state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) && connected && !stopping) {
            std::lock_guard lock(lost_mutex);
            if (!lost) lost = std::chrono::steady_clock::now();
        }
        wake();
    }
};

namespace {

using Stream = Microphone::Stream;

void wake_on_state(pa_context*, void* s) { static_cast<Stream*>(s)->wake(); }
void wake_on_stream_state(pa_stream*, void* s) { static_cast<Stream*>(s)->on_stream_state(); }
void read_ready(pa_stream*, std::size_t, void* s) { static_cast<Stream*>(s)->on_readable(); }
// Sound was lost (we read too late) or the source paused: what comes next is placed by its time.
void mark_gap(pa_stream*, void* s) { static_cast<Stream*>(s)->gap = true; }

// The loop's lock is held for the life of a value.
struct Locked {
    pa_threaded_mainloop* loop;
    explicit Locked(pa_threaded_mainloop* l) : loop(l) { pa_threaded_mainloop_lock(loop); }
    ~Locked() { pa_threaded_mainloop_unlock(loop); }
};

Result<void> connect(Stream& s) {
    s.context = pa_context_new(pa_threaded_mainloop_get_api(s.loop), "Pellumo");
    if (!s.context) return fail("the sound system could not start");
    auto unreachable = [&] {
        return fail(Error(pa_strerror(pa_context_errno(s.context))).context("no sound server could be reached"));
    };
    pa_context_set_state_callback(s.context, wake_on_state, &s);
    if (pa_context_connect(s.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return unreachable();
    for (;;) {
        const pa_context_state_t state = pa_context_get_state(s.context);
        if (state == PA_CONTEXT_READY) return {};
        if (!PA_CONTEXT_IS_GOOD(state)) return unreachable();
        pa_threaded_mainloop_wait(s.loop);
    }
}

bool read_default_source(Stream& s) {
    s.wait_for(pa_context_get_server_info(
        s.context,
        [](pa_context*, const pa_server_info* info, void* p) {
            auto& st = *static_cast<Stream*>(p);
            if (info && info->default_source_name) st.source = info->default_source_name;
            st.wake();
        },
        &s));
    if (s.source.empty()) return false;
    bool found = false;
    struct Ask {
        Stream* s;
        bool* found;
    } ask{&s, &found};
    s.wait_for(pa_context_get_source_info_by_name(
        s.context, s.source.c_str(),
        [](pa_context*, const pa_source_info* info, int eol, void* p) {
            auto& a = *static_cast<Ask*>(p);
            if (info && eol == 0) {
                a.s->spec = info->sample_spec;
                *a.found = true;
            }
            a.s->wake();
        },
        &ask));
    return found;
}

}  // namespace

Result<std::unique_ptr<Microphone>> Microphone::prepare() {
    auto s = std::make_unique<Stream>();
    s->loop = pa_threaded_mainloop_new();
    if (!s->loop || pa_threaded_mainloop_start(s->loop) < 0) return fail("the sound system could not start");
    {
        Locked lock(s->loop);
        TRY(connect(*s));
        if (!read_default_source(*s)) return fail("the sound server has no microphone");
        if (s->spec.format != PA_SAMPLE_S16LE && s->spec.format != PA_SAMPLE_FLOAT32LE)
            return fail(std::string("the microphone's sample format, ") + pa_sample_format_to_string(s->spec.format) +
                        ", is neither 16-bit nor float");
        if (s->spec.channels < 1 || s->spec.rate == 0) return fail("the microphone tells no channels or rate");
        s->converter.emplace(s->spec.rate, s->spec.channels);
        s->stream = pa_stream_new(s->context, "Microphone", &s->spec, nullptr);
        if (!s->stream)
            return fail(Error(pa_strerror(pa_context_errno(s->context))).context("the microphone can't be read"));
        pa_stream_set_state_callback(s->stream, wake_on_stream_state, s.get());
        pa_stream_set_read_callback(s->stream, read_ready, s.get());
        pa_stream_set_overflow_callback(s->stream, mark_gap, s.get());
        pa_stream_set_suspended_callback(s->stream, mark_gap, s.get());
        pa_stream_set_moved_callback(s->stream, mark_gap, s.get());
    }
    return std::unique_ptr<Microphone>(new Microphone(std::move(s)));
}

Microphone::Microphone(std::unique_ptr<Stream> stream) : stream_(std::move(stream)) {}
Microphone::~Microphone() = default;

std::uint32_t Microphone::rate() const { return stream_->converter->rate(); }
const std::shared_ptr<Queue<HeardSound>>& Microphone::sound() const { return stream_->sound; }

std::optional<std::chrono::steady_clock::time_point> Microphone::lost() const {
    std::lock_guard lock(stream_->lost_mutex);
    return stream_->lost;
}

Result<void> Microphone::start() {
    Stream& s = *stream_;
    Locked lock(s.loop);
    // Small buffers: what the server still holds when we stop is lost, so keep that short.
    pa_buffer_attr attr;
    attr.maxlength = std::uint32_t(-1);
    attr.tlength = attr.prebuf = attr.minreq = std::uint32_t(-1);
    attr.fragsize = std::uint32_t(pa_usec_to_bytes(10'000, &s.spec));
    // Timing kept up to date, so each buffer can be placed at the time it was heard.
    const auto flags =
        pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE);
    if (pa_stream_connect_record(s.stream, s.source.c_str(), &attr, flags) < 0)
        return fail(pa_strerror(pa_context_errno(s.context)));
    s.connected = true;
    return {};
}

Result<void> Microphone::wait_started() {
    Stream& s = *stream_;
    Locked lock(s.loop);
    for (;;) {
        const pa_stream_state_t state = pa_stream_get_state(s.stream);
        if (state == PA_STREAM_READY) return {};
        if (!PA_STREAM_IS_GOOD(state)) return fail(pa_strerror(pa_context_errno(s.context)));
        pa_threaded_mainloop_wait(s.loop);
    }
}

void Microphone::stop() {
    Stream& s = *stream_;
    if (!s.loop) return;
    {
        Locked lock(s.loop);
        s.stopping = true;
        if (s.connected) pa_stream_disconnect(s.stream);
        s.connected = false;
    }
    // Once the loop's thread has ended, the read callback cannot run again.
    pa_threaded_mainloop_stop(s.loop);
}

}  // namespace pellumo
