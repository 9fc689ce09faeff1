#include "capture/recording.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "core/project.h"

namespace pellumo {
namespace {

Instant now() { return std::chrono::steady_clock::now(); }

// Writes the whole text over the file; the error is the system's own text.
Result<void> write_file(const std::filesystem::path& path, std::string_view text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return fail(errno_text(errno));
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            return fail(errno_text(err));
        }
        text.remove_prefix(std::size_t(n));
    }
    if (::close(fd) != 0) return fail(errno_text(errno));
    return {};
}

}  // namespace

Result<void> FrameHandler::on_frame(const Frame& frame) {
    std::lock_guard lock(mutex);
    if (!encoder) return fail("The recording was already finished");
    bool first = false;
    {
        std::lock_guard first_lock(first_frame->mutex);
        if (!first_frame->instant) {
            first_frame->instant = now();
            first_timestamp = frame.timestamp;
            first = true;
        }
    }
    if (sound)
        while (auto chunk = sound->try_pop()) {
            // Sound recorded before the first frame is dropped, so picture and sound share time 0.
            if (!first) TRY(encoder->add_sound(*chunk));
        }
    TRY(encoder->add_video(frame, frame.timestamp - first_timestamp));
    if (first) events->push({CaptureEvent::Started{}});
    return {};
}

Result<ActiveRecording> start_recording(const std::filesystem::path& folder, const StartOptions& options,
                                        EventSender events) {
    // X11 coordinates are physical pixels already: there is no scaling to opt out of.
    auto screen = open_screen();
    PointerState pointer;
    if (screen)
        if (auto p = (*screen)->pointer()) pointer = *p;
    std::optional<Rect> monitor;
    if (screen) monitor = (*screen)->monitor_at(pointer.x, pointer.y);
    if (!monitor) return fail("Can't read the monitor's size");

    ActiveRecording rec;
    rec.folder = folder;
    rec.monitor = *monitor;
    rec.width = monitor->width / 2 * 2;
    rec.height = monitor->height / 2 * 2;
    const std::uint32_t fps = std::max(options.fps, 1u);

    // Without a usable microphone the recording simply has no sound.
    if (options.microphone) rec.microphone = Microphone::prepare();
    if (rec.microphone) rec.sound = rec.microphone->sound();

    rec.first_frame = std::make_shared<FirstFrame>();
    auto reader = open_pointer_reader();
    rec.sampler = std::make_unique<PointerSampler>(reader ? std::move(*reader) : nullptr);

    auto stop_sampler = [&] {
        rec.sampler->raise_stop();
        rec.sampler->wait();
    };

    rec.handler = std::make_shared<FrameHandler>();
    EncoderSettings encoding{folder / kScreenFile, rec.width, rec.height, fps, std::nullopt};
    if (rec.microphone) encoding.sample_rate = rec.microphone->rate();
    auto encoder = Encoder::create(encoding);
    if (!encoder) {
        stop_sampler();
        return fail(encoder.error().context("Starting the capture"));
    }
    rec.handler->encoder = std::move(*encoder);
    rec.handler->sound = rec.sound;
    rec.handler->first_frame = rec.first_frame;
    rec.handler->events = std::move(events);

    // The microphone runs before the first frame, so that there is sound at time 0: a sound
    // server can take a while to start a stream, and sound is timed by its count from the first
    // frame on. What it records before that frame is dropped.
    if (rec.microphone)
        if (auto started = rec.microphone->start(); !started) {
            stop_sampler();
            return fail(started.error().context("Starting the microphone"));
        }
    // A sound server may take a moment before a new stream delivers anything. The picture waits
    // for the sound (two seconds at most) so that both really begin together; this first chunk
    // comes before the first frame and would be dropped anyway.
    if (rec.microphone) (void)rec.sound->pop_for(std::chrono::seconds(2));

    auto on_frame = [handler = rec.handler](const Frame& frame) { return handler->on_frame(frame); };
    auto capture = (*screen)->start_capture(*monitor, CaptureSettings{fps, true}, on_frame);
    if (!capture) capture = (*screen)->start_capture(*monitor, CaptureSettings{fps, false}, on_frame);
    if (!capture) {
        if (rec.microphone) rec.microphone->stop();
        stop_sampler();
        return fail(capture.error().context("Starting the capture"));
    }
    rec.capture = std::move(*capture);
    return rec;
}

Result<RecordingResult> finish_recording(ActiveRecording rec) {
    const Instant stop = now();
    // The producers stop before anything is drained: microphone, pointer, then the frames.
    if (rec.microphone) rec.microphone->stop();
    rec.sampler->raise_stop();
    if (auto stopped = rec.capture->stop(); !stopped) return fail(stopped.error().context("Stopping the capture"));
    const RawPointerLog raw = rec.sampler->wait();

    std::unique_ptr<Encoder> encoder;
    {
        std::lock_guard lock(rec.handler->mutex);
        encoder = std::move(rec.handler->encoder);
    }
    if (!encoder) return fail("The recording never started");
    if (rec.sound)
        while (auto chunk = rec.sound->try_pop())
            if (auto r = encoder->add_sound(*chunk); !r) return fail(r.error().context("Writing the sound"));
    if (auto r = encoder->finish(); !r) return fail(r.error().context("Finishing the recording"));

    std::optional<Instant> first;
    {
        std::lock_guard lock(rec.first_frame->mutex);
        first = rec.first_frame->instant;
    }
    if (!first) return fail("The recording never started (no frame arrived)");

    std::error_code ec;
    if (!std::filesystem::is_regular_file(rec.folder / kScreenFile, ec)) return fail("The recording wasn't saved.");

    const EventLog log = build_event_log(raw, *first, rec.monitor);
    TRY(write_file(rec.folder / kEventsFile, log.to_json()));

    return RecordingResult{rec.folder, seconds_between(*first, stop), rec.width, rec.height};
}

namespace {

void run_capture_thread(CaptureThread link) {
    pthread_setname_np(pthread_self(), "pellumo-capture");
    std::optional<ActiveRecording> recording;
    // A closed command queue means the application is gone: a running recording is dropped.
    while (auto command = link.commands->pop()) {
        if (auto* start = std::get_if<CaptureCommand::Start>(&command->value)) {
            if (recording) continue;
            auto started = start_recording(start->folder, start->options, link.events);
            if (started) recording = std::move(*started);
            else link.events->push({CaptureEvent::Failed{started.error().text()}});
        } else {
            if (!recording) continue;
            ActiveRecording rec = std::move(*recording);
            recording.reset();
            auto finished = finish_recording(std::move(rec));
            if (finished) link.events->push({CaptureEvent::Finished{std::move(*finished)}});
            else link.events->push({CaptureEvent::Failed{finished.error().text()}});
        }
    }
}

}  // namespace

CaptureThread spawn_capture_thread() {
    CaptureThread link{std::make_shared<Queue<CaptureCommand>>(), std::make_shared<Queue<CaptureEvent>>()};
    try {
        std::thread(run_capture_thread, link).detach();
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "pellumo: can't start the capture thread: %s\n", e.what());
        std::abort();
    }
    return link;
}

}  // namespace pellumo
