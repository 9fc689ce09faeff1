#include "capture/sound_input.h"

#include <pulse/pulseaudio.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pellumo {

// A timing report older than this is not guessed on from (the server sends one every 100 ms or so).
constexpr pa_usec_t kFreshTiming = 250'000;

struct SoundInput::Stream {
    SoundSource what = SoundSource::Microphone;
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
    std::string source;  // the source's name on the server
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

    // When the oldest sound not yet read was heard. The stream's latency counts what waits in its
    // buffers and what the source itself still holds, but it rests on the server's last timing report: right
    // after a start that report comes late (under load, a second late), and the latency guessed on from an old
    // one puts the sound half a second or more too early. Without a recent report, what waits in our buffer
    // came in that long ago, after the time the source held it and the way to us.
    std::optional<std::chrono::steady_clock::time_point> heard_at() {
        const pa_timing_info* timing = pa_stream_get_timing_info(stream);
        if (!timing) return std::nullopt;
        const auto now = std::chrono::steady_clock::now();
        pa_usec_t latency = 0;
        int negative = 0;
        if (pa_timeval_age(&timing->timestamp) < kFreshTiming && !timing->read_index_corrupt &&
            !timing->write_index_corrupt && pa_stream_get_latency(stream, &latency, &negative) == 0)
            return negative ? now + std::chrono::microseconds(latency) : now - std::chrono::microseconds(latency);
        const pa_usec_t waiting = pa_bytes_to_usec(pa_stream_readable_size(stream), &spec);
        return now - std::chrono::microseconds(waiting + timing->source_usec + timing->transport_usec);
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

using Stream = SoundInput::Stream;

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

struct ServerNames {
    std::string default_source, default_sink;
};

ServerNames server_names(Stream& s) {
    ServerNames names;
    struct Ask {
        Stream* s;
        ServerNames* names;
    } ask{&s, &names};
    s.wait_for(pa_context_get_server_info(
        s.context,
        [](pa_context*, const pa_server_info* info, void* p) {
            auto& a = *static_cast<Ask*>(p);
            if (info && info->default_source_name) a.names->default_source = info->default_source_name;
            if (info && info->default_sink_name) a.names->default_sink = info->default_sink_name;
            a.s->wake();
        },
        &ask));
    return names;
}

// Every source of the server, in its order: name, description, and whether it is an output's monitor.
struct SourceEntry {
    SoundDevice device;
    bool monitor = false;
    pa_sample_spec spec{};
};

std::vector<SourceEntry> list_sources(Stream& s) {
    std::vector<SourceEntry> sources;
    struct Ask {
        Stream* s;
        std::vector<SourceEntry>* sources;
    } ask{&s, &sources};
    s.wait_for(pa_context_get_source_info_list(
        s.context,
        [](pa_context*, const pa_source_info* info, int eol, void* p) {
            auto& a = *static_cast<Ask*>(p);
            if (info && eol == 0)
                a.sources->push_back({{info->name ? info->name : "", info->description ? info->description : "", false},
                                      info->monitor_of_sink != PA_INVALID_INDEX,
                                      info->sample_spec});
            a.s->wake();
        },
        &ask));
    return sources;
}

// The monitor of the default output: what the computer plays.
std::string default_monitor(Stream& s, const std::string& sink) {
    std::string monitor;
    struct Ask {
        Stream* s;
        std::string* monitor;
    } ask{&s, &monitor};
    s.wait_for(pa_context_get_sink_info_by_name(
        s.context, sink.c_str(),
        [](pa_context*, const pa_sink_info* info, int eol, void* p) {
            auto& a = *static_cast<Ask*>(p);
            if (info && eol == 0 && info->monitor_source_name) *a.monitor = info->monitor_source_name;
            a.s->wake();
        },
        &ask));
    return monitor;
}

const char* noun(SoundSource source) {
    return source == SoundSource::Microphone ? "the microphone" : "the computer's sound";
}

// Picks the source the wanted sound comes from and reads its format; an error says why there is none.
Result<void> find_source(Stream& s, const SoundWanted& wanted) {
    const ServerNames names = server_names(s);
    std::string name;
    if (wanted.source == SoundSource::ComputerSound) {
        if (!names.default_sink.empty()) name = default_monitor(s, names.default_sink);
        if (name.empty()) return fail("the sound server has no output to listen to");
    } else if (wanted.device.empty()) {
        name = names.default_source;
        if (name.empty()) return fail("the sound server has no microphone");
    } else {
        name = wanted.device;
    }
    for (const SourceEntry& e : list_sources(s)) {
        // A microphone asked for by the name it is shown with is found too, the server's own name first.
        const bool by_name = e.device.name == name;
        const bool by_description = wanted.source == SoundSource::Microphone && !wanted.device.empty() &&
                                    e.device.description == wanted.device;
        if (by_name || (by_description && s.source.empty())) {
            s.source = e.device.name;
            s.spec = e.spec;
            if (by_name) break;
        }
    }
    if (s.source.empty()) {
        if (wanted.source == SoundSource::Microphone && !wanted.device.empty())
            return fail("there is no microphone called \"" + wanted.device + "\"");
        return fail(std::string("the sound server has lost ") + noun(wanted.source));
    }
    return {};
}

}  // namespace

Result<std::unique_ptr<SoundInput>> SoundInput::prepare(const SoundWanted& wanted) {
    auto s = std::make_unique<Stream>();
    s->what = wanted.source;
    s->loop = pa_threaded_mainloop_new();
    if (!s->loop || pa_threaded_mainloop_start(s->loop) < 0) return fail("the sound system could not start");
    {
        Locked lock(s->loop);
        TRY(connect(*s));
        TRY(find_source(*s, wanted));
        const std::string what = noun(wanted.source);
        if (s->spec.format != PA_SAMPLE_S16LE && s->spec.format != PA_SAMPLE_FLOAT32LE)
            return fail(what + "'s sample format, " + pa_sample_format_to_string(s->spec.format) +
                        ", is neither 16-bit nor float");
        if (s->spec.channels < 1 || s->spec.rate == 0) return fail(what + " tells no channels or rate");
        s->converter.emplace(s->spec.rate, s->spec.channels);
        const char* stream_name =
            wanted.source == SoundSource::Microphone ? kMicrophoneStreamName : kComputerSoundStreamName;
        s->stream = pa_stream_new(s->context, stream_name, &s->spec, nullptr);
        if (!s->stream)
            return fail(Error(pa_strerror(pa_context_errno(s->context))).context(what + " can't be read"));
        pa_stream_set_state_callback(s->stream, wake_on_stream_state, s.get());
        pa_stream_set_read_callback(s->stream, read_ready, s.get());
        pa_stream_set_overflow_callback(s->stream, mark_gap, s.get());
        pa_stream_set_suspended_callback(s->stream, mark_gap, s.get());
        pa_stream_set_moved_callback(s->stream, mark_gap, s.get());
    }
    return std::unique_ptr<SoundInput>(new SoundInput(std::move(s)));
}

Result<std::vector<SoundDevice>> list_microphones() {
    auto s = std::make_unique<Stream>();
    s->loop = pa_threaded_mainloop_new();
    if (!s->loop || pa_threaded_mainloop_start(s->loop) < 0) return fail("the sound system could not start");
    Locked lock(s->loop);
    TRY(connect(*s));
    const std::string default_source = server_names(*s).default_source;
    std::vector<SoundDevice> devices;
    for (SourceEntry& e : list_sources(*s)) {
        e.device.is_default = e.device.name == default_source;
        if (!e.monitor || e.device.is_default) devices.push_back(std::move(e.device));
    }
    return devices;
}

SoundInput::SoundInput(std::unique_ptr<Stream> stream) : stream_(std::move(stream)) {}
SoundInput::~SoundInput() = default;

SoundSource SoundInput::source() const { return stream_->what; }
std::uint32_t SoundInput::rate() const { return stream_->converter->rate(); }
const std::shared_ptr<Queue<HeardSound>>& SoundInput::sound() const { return stream_->sound; }

std::optional<std::chrono::steady_clock::time_point> SoundInput::lost() const {
    std::lock_guard lock(stream_->lost_mutex);
    return stream_->lost;
}

Result<void> SoundInput::start() {
    Stream& s = *stream_;
    Locked lock(s.loop);
    // Small buffers: what the server still holds when we stop is lost, so keep that short.
    pa_buffer_attr attr;
    attr.maxlength = std::uint32_t(-1);
    attr.tlength = attr.prebuf = attr.minreq = std::uint32_t(-1);
    attr.fragsize = std::uint32_t(pa_usec_to_bytes(10'000, &s.spec));
    // Timing kept up to date, so each buffer can be placed at the time it was heard.
    auto flags =
        pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE);
    // An output that goes away takes its sound with it: the server would otherwise move the stream to the
    // default source, a microphone, and the voice would be recorded a second time as the computer's sound.
    if (s.what == SoundSource::ComputerSound) flags = pa_stream_flags_t(flags | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(s.stream, s.source.c_str(), &attr, flags) < 0)
        return fail(pa_strerror(pa_context_errno(s.context)));
    s.connected = true;
    return {};
}

Result<void> SoundInput::wait_started() {
    Stream& s = *stream_;
    Locked lock(s.loop);
    for (;;) {
        const pa_stream_state_t state = pa_stream_get_state(s.stream);
        if (state == PA_STREAM_READY) return {};
        if (!PA_STREAM_IS_GOOD(state)) return fail(pa_strerror(pa_context_errno(s.context)));
        pa_threaded_mainloop_wait(s.loop);
    }
}

void SoundInput::stop() {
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
