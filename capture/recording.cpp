#include "capture/recording.h"

#include <pthread.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "capture/recovery.h"
#include "core/events.h"
#include "core/project.h"
#include "core/take.h"

namespace pellumo {
namespace {

Instant now() { return std::chrono::steady_clock::now(); }

}  // namespace

std::vector<std::string> recording_notes(const RecordingResult& result) {
    std::vector<std::string> notes;
    if (result.dropped_frames > 0)
        notes.push_back(std::to_string(result.dropped_frames) + (result.dropped_frames == 1 ? " frame" : " frames") +
                        " dropped: the machine was busy.");
    if (result.sound_lost_at) {
        char at[32];
        std::snprintf(at, sizeof at, "%.1f", *result.sound_lost_at);
        notes.push_back(std::string("The microphone stopped at ") + at +
                        " s: the sound server went away. The rest of the take is silent.");
    }
    if (result.computer_sound_lost_at) {
        char at[32];
        std::snprintf(at, sizeof at, "%.1f", *result.computer_sound_lost_at);
        notes.push_back(std::string("The computer sound stopped at ") + at +
                        " s: its output went away. The rest of the take has none.");
    }
    notes.insert(notes.end(), result.notes.begin(), result.notes.end());
    return notes;
}

std::int64_t place_sound(std::int64_t next, std::optional<std::int64_t> heard, bool after_gap, std::int64_t tolerance) {
    if (!heard || (!after_gap && std::llabs(*heard - next) <= tolerance)) return next;
    return *heard;
}

namespace {

// A sound server's timing jitters, and settles for a while after a stream starts; what is
// further off than this is a gap it did not tell of.
constexpr double kSoundTolerance = 0.25;

Instant frame_instant(std::int64_t timestamp) { return Instant(std::chrono::nanoseconds(timestamp * 100)); }

}  // namespace

Result<void> FrameHandler::take_sound() {
    if (sounds.empty()) return {};
    std::optional<Instant> zero;
    std::vector<Pause> pauses;
    {
        std::lock_guard first_lock(first_frame->mutex);
        zero = first_frame->instant;
        pauses = first_frame->pauses;
    }
    if (!zero) return {};
    for (SoundFeed& feed : sounds) TRY(take_sound(feed, *zero, pauses));
    return {};
}

Result<void> FrameHandler::take_sound(SoundFeed& feed, Instant zero, const std::vector<Pause>& pauses) {
    const auto tolerance = std::int64_t(kSoundTolerance * feed.rate);
    const auto frame_length = std::chrono::nanoseconds(1'000'000'000) / double(feed.rate);
    while (auto chunk = feed.queue->try_pop()) {
        const std::int64_t frames = std::int64_t(chunk->pcm.size() / 4);
        // Sound the server told no time of is taken as heard now, for the pauses.
        const Instant start = chunk->start.value_or(now());
        // The chunk's sound frames outside the pauses, in runs: [begin, end) of its frames.
        std::int64_t begin = 0;
        bool after_pause = false;
        while (begin < frames) {
            const auto frame_at = [&](std::int64_t i) {
                return start + std::chrono::duration_cast<std::chrono::nanoseconds>(frame_length * double(i));
            };
            std::int64_t end = begin;
            if (is_paused(pauses, frame_at(begin))) {
                while (end < frames && is_paused(pauses, frame_at(end))) ++end;
                begin = end;
                after_pause = true;
                continue;
            }
            while (end < frames && !is_paused(pauses, frame_at(end))) ++end;
            std::optional<std::int64_t> heard;
            if (chunk->start) heard = std::llround(take_seconds(zero, pauses, frame_at(begin)) * feed.rate);
            const std::int64_t at = place_sound(feed.next, heard, chunk->after_gap || after_pause, tolerance);
            TRY(encoder->add_sound(std::span(chunk->pcm).subspan(std::size_t(begin) * 4, std::size_t(end - begin) * 4),
                                   at, feed.source));
            feed.next = std::max(feed.next, at + (end - begin));
            begin = end;
        }
    }
    return {};
}

Result<void> FrameHandler::on_frame(const Frame& frame) {
    std::lock_guard lock(mutex);
    if (!encoder) return fail("The recording was already finished");
    bool first = false;
    std::vector<Pause> pauses;
    {
        std::lock_guard first_lock(first_frame->mutex);
        if (!first_frame->instant) {
            // The frame's own capture time, not the moment the grab returned: a first grab can be slow.
            first_frame->instant = frame_instant(frame.timestamp);
            first_timestamp = frame.timestamp;
            first = true;
        }
        pauses = first_frame->pauses;
    }
    if (first && journal) journal->note_first_frame(frame_instant(frame.timestamp));
    // Sound heard before the first frame is left out where it lies before time 0.
    TRY(take_sound());
    // A picture taken while paused is not in the take; the ones after follow on from the last before.
    const Instant taken = frame_instant(frame.timestamp);
    if (!first && is_paused(pauses, taken)) return {};
    last_timestamp = frame.timestamp - first_timestamp - paused_before(pauses, taken).count() / 100;
    // An encoder that falls behind misses this picture rather than queue it: the picture before
    // lasts in its place.
    if (!first && encoder->behind()) return {};
    TRY(encoder->add_video(frame, last_timestamp));
    if (first) events->push({CaptureEvent::Started{}});
    return {};
}

namespace {

bool is_empty_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    return std::filesystem::is_empty(folder, ec) && !ec;
}

// Takes away what a recording wrote into its folder, and the folder once nothing else is in it: a start that failed,
// or a take of which nothing could be written, leaves no empty take behind.
void discard_take(const std::filesystem::path& folder) {
    const TakeFiles take{folder};
    std::error_code ec;
    for (const auto& file : {take.screen(), take.pointer_journal(), take.events()}) std::filesystem::remove(file, ec);
    if (is_empty_folder(folder)) std::filesystem::remove(folder, ec);
}

Result<ActiveRecording> start_in(const std::filesystem::path& folder, const StartOptions& options, EventSender events,
                                 std::function<bool()> cancelled) {
    // X11 coordinates are physical pixels already, and so are the portal stream's: there is no
    // scaling to opt out of.
    auto screen = open_screen(std::move(cancelled), [events] { events->push({CaptureEvent::Choosing{}}); });
    if (!screen) return fail(std::move(screen).error());
    auto monitor = (*screen)->recorded_area(options.source);
    if (!monitor) return fail(std::move(monitor).error());

    ActiveRecording rec;
    rec.folder = folder;
    rec.monitor = *monitor;
    rec.width = monitor->width / 2 * 2;
    rec.height = monitor->height / 2 * 2;
    const std::uint32_t fps = std::max(options.fps, 1u);

    // Without a usable source the recording simply goes without its sound, and the user is told why.
    std::vector<std::string> no_sound;
    std::optional<Error> no_microphone;
    if (options.microphone) {
        if (auto input = SoundInput::prepare({SoundSource::Microphone, options.microphone_device}))
            rec.sound_inputs.push_back(std::move(*input));
        else
            no_microphone = input.error();
    }
    if (options.computer_sound) {
        if (auto input = SoundInput::prepare({SoundSource::ComputerSound, {}}))
            rec.sound_inputs.push_back(std::move(*input));
        else
            no_sound.push_back("The take has no computer sound: " + input.error().text() + ".");
    }
    // With the computer's sound in it, a take without the microphone still has sound.
    if (no_microphone)
        no_sound.insert(no_sound.begin(), std::string(rec.sound_inputs.empty() ? "The take has no sound: "
                                                                               : "The take has no microphone sound: ") +
                                              no_microphone->text() + ".");

    rec.first_frame = std::make_shared<FirstFrame>();
    // Without a journal (an unwritable folder) the take only loses its pointer if it is killed.
    if (auto journal = PointerJournal::create(TakeFiles{folder}.pointer_journal(), *monitor))
        rec.journal = std::move(*journal);
    auto reader = (*screen)->pointer_reader();
    rec.sampler =
        std::make_unique<PointerSampler>(reader ? std::move(*reader) : nullptr, rec.journal, options.drop_own_clicks);
    rec.notes = (*screen)->notes();
    rec.notes.insert(rec.notes.begin(), no_sound.begin(), no_sound.end());

    auto stop_sampler = [&] {
        rec.sampler->raise_stop();
        rec.sampler->wait();
    };

    rec.handler = std::make_shared<FrameHandler>();
    EncoderSettings encoding{TakeFiles{folder}.screen(), rec.width, rec.height, fps, std::nullopt};
    for (const auto& input : rec.sound_inputs)
        (input->source() == SoundSource::Microphone ? encoding.sample_rate : encoding.computer_sound_rate) =
            input->rate();
    auto encoder = Encoder::create(encoding);
    if (!encoder) {
        stop_sampler();
        return fail(encoder.error().context("Starting the capture"));
    }
    rec.handler->encoder = std::move(*encoder);
    for (const auto& input : rec.sound_inputs)
        rec.handler->sounds.push_back({input->source(), input->sound(), input->rate()});
    rec.handler->first_frame = rec.first_frame;
    rec.handler->journal = rec.journal;
    rec.handler->fps = fps;
    rec.handler->events = std::move(events);

    // The picture never waits for the sound: the sound is placed by the time it was heard, and
    // what has not arrived yet at the start is silence. The streams are asked for first, as they
    // take the longest to come.
    const auto stop_sound = [&] {
        for (const auto& input : rec.sound_inputs) input->stop();
    };
    const auto starting = [](const SoundInput& input) {
        return input.source() == SoundSource::Microphone ? "Starting the microphone" : "Starting the computer sound";
    };
    for (const auto& input : rec.sound_inputs)
        if (auto asked = input->start(); !asked) {
            stop_sound();
            stop_sampler();
            return fail(asked.error().context(starting(*input)));
        }
    auto on_frame = [handler = rec.handler](const Frame& frame) { return handler->on_frame(frame); };
    auto capture = (*screen)->start_capture(*monitor, CaptureSettings{fps, true}, on_frame);
    if (!capture) capture = (*screen)->start_capture(*monitor, CaptureSettings{fps, false}, on_frame);
    if (!capture) {
        stop_sound();
        stop_sampler();
        return fail(capture.error().context("Starting the capture"));
    }
    rec.capture = std::move(*capture);
    for (const auto& input : rec.sound_inputs)
        if (auto started = input->wait_started(); !started) {
            stop_sound();
            (void)rec.capture->stop();
            stop_sampler();
            return fail(started.error().context(starting(*input)));
        }
    return rec;
}

}  // namespace

Result<ActiveRecording> start_recording(const std::filesystem::path& folder, const StartOptions& options,
                                        EventSender events, std::function<bool()> cancelled) {
    // Only a folder made for this recording is taken away again; the failed start has closed its files by now.
    const bool fresh = is_empty_folder(folder);
    auto started = start_in(folder, options, std::move(events), std::move(cancelled));
    if (started)
        started->own_folder = fresh;
    else if (fresh)
        discard_take(folder);
    return started;
}

bool capture_ended(const ActiveRecording& recording) { return recording.capture && recording.capture->ended(); }

bool pause_recording(ActiveRecording& rec, Instant at) {
    Pause pause;
    {
        std::lock_guard lock(rec.first_frame->mutex);
        auto& pauses = rec.first_frame->pauses;
        if (!rec.first_frame->instant || (!pauses.empty() && !pauses.back().to)) return false;
        // Never before the end of the pause before, nor before the first frame.
        Instant from = std::max(at, *rec.first_frame->instant);
        if (!pauses.empty()) from = std::max(from, *pauses.back().to);
        pauses.push_back({from, std::nullopt});
        pause = pauses.back();
    }
    if (rec.journal) rec.journal->note_pause(pause);
    return true;
}

bool resume_recording(ActiveRecording& rec, Instant at) {
    Pause pause;
    {
        std::lock_guard lock(rec.first_frame->mutex);
        auto& pauses = rec.first_frame->pauses;
        if (pauses.empty() || pauses.back().to) return false;
        pauses.back().to = std::max(at, pauses.back().from);
        pause = pauses.back();
    }
    if (rec.journal) rec.journal->note_pause(pause);
    return true;
}

Result<RecordingResult> finish_recording(ActiveRecording rec, std::optional<Instant> end) {
    Instant stop = now();
    // The producers stop before anything is drained: sound, pointer, then the frames.
    for (const auto& input : rec.sound_inputs) input->stop();
    rec.sampler->raise_stop();
    // An error during the take ended the capture early; everything else is still finished, so
    // that the take keeps what was recorded.
    std::optional<Error> error;
    if (auto stopped = rec.capture->stop(); !stopped)
        error = stopped.error();
    else if (rec.capture->ended())
        rec.notes.push_back("The recorded window closed, which ended the take.");
    const RawPointerLog raw = rec.sampler->wait();

    std::unique_ptr<Encoder> encoder;
    double recorded = 0;  // seconds of picture
    {
        std::lock_guard lock(rec.handler->mutex);
        if (rec.handler->encoder)
            if (auto r = rec.handler->take_sound(); !r && !error) error = r.error().context("Writing the sound");
        encoder = std::move(rec.handler->encoder);
        recorded = double(rec.handler->last_timestamp) / 1e7 + 1.0 / rec.handler->fps;
    }
    // A recording that ends with nothing to keep takes its folder away again (when it was made for it), so that no
    // empty take is listed.
    const auto nothing_kept = [&](Error why) {
        if (rec.own_folder) {
            rec.journal.reset();
            rec.handler->journal.reset();
            discard_take(rec.folder);
        }
        return fail(std::move(why));
    };
    if (!encoder) return nothing_kept(Error("The recording never started"));
    if (auto r = encoder->finish(); !r && !error) error = r.error().context("Finishing the recording");
    const std::uint64_t dropped = encoder->repeated_frames();
    encoder.reset();

    std::optional<Instant> first;
    std::vector<Pause> pauses;
    {
        std::lock_guard lock(rec.first_frame->mutex);
        first = rec.first_frame->instant;
        pauses = rec.first_frame->pauses;
    }
    if (!first) return nothing_kept(error ? *error : Error("The recording never started (no frame arrived)"));
    if (end && *end < stop) {
        stop = std::max(*end, *first);
        recorded = std::min(recorded, take_seconds(*first, pauses, stop));
    }

    const TakeFiles take{rec.folder};
    std::error_code ec;
    if (!std::filesystem::is_regular_file(take.screen(), ec)) return fail("The recording wasn't saved.");
    // An error from the first pictures on (a full disk) can leave a file without a single picture in it.
    if (error && !holds_a_picture(take.screen()))
        return nothing_kept(error->context("Nothing of the recording could be written to \"" + rec.folder.string() +
                                           "\", so no take was kept"));

    EventLog log = build_event_log(raw, *first, rec.monitor, stop, pauses);
    log.dropped_frames = dropped;
    auto written = write_text_file(take.events(), log.to_json());
    // The journal has done its work once the log is written; without the log it stays, for the
    // recovery to rebuild it from.
    rec.journal.reset();
    rec.handler->journal.reset();
    if (written) std::filesystem::remove(take.pointer_journal(), ec);

    if (error) {
        // The application writes the project after a take that finished; this one ends here.
        (void)Project::create_for_take(rec.folder, recorded, rec.width, rec.height);
        return fail(error->context("The recording stopped early; what was recorded is kept in \"" +
                                   rec.folder.string() + "\""));
    }
    TRY(std::move(written));

    RecordingResult result{rec.folder,  take_seconds(*first, pauses, stop), rec.width, rec.height, dropped,
                           std::nullopt, std::nullopt,
                           rec.notes};
    for (const auto& input : rec.sound_inputs)
        if (auto lost = input->lost())
            (input->source() == SoundSource::Microphone ? result.sound_lost_at : result.computer_sound_lost_at) =
                std::max(0.0, take_seconds(*first, pauses, *lost));
    return result;
}

namespace {

void run_capture_thread(CaptureThread link) {
    pthread_setname_np(pthread_self(), "pellumo-capture");
    std::optional<ActiveRecording> recording;
    // A closed command queue means the application is gone: a running recording is dropped.
    for (;;) {
        auto command = link.commands->pop_for(std::chrono::milliseconds(recording ? 250 : 60'000));
        if (!command) {
            if (link.commands->closed()) break;
            // A capture that ended by itself (a full disk, a lost display, a recorded window that closed) is finished
            // at once.
            if (recording && capture_ended(*recording)) {
                ActiveRecording rec = std::move(*recording);
                recording.reset();
                auto finished = finish_recording(std::move(rec));
                if (finished)
                    link.events->push({CaptureEvent::Finished{std::move(*finished)}});
                else
                    link.events->push({CaptureEvent::Failed{finished.error().text()}});
            }
            continue;
        }
        if (auto* start = std::get_if<CaptureCommand::Start>(&command->value)) {
            if (recording) continue;
            // A Stop while the desktop still asks which monitor to share ends the start; a
            // second Start meanwhile is ignored, as it is while recording.
            auto stop_waiting = [&] {
                while (auto waiting = link.commands->try_pop())
                    if (std::holds_alternative<CaptureCommand::Stop>(waiting->value)) return true;
                return false;
            };
            auto started = start_recording(start->folder, start->options, link.events, stop_waiting);
            if (started)
                recording = std::move(*started);
            else
                link.events->push({CaptureEvent::Failed{started.error().text()}});
        } else if (std::holds_alternative<CaptureCommand::Pause>(command->value)) {
            if (recording && pause_recording(*recording, now())) link.events->push({CaptureEvent::Paused{}});
        } else if (std::holds_alternative<CaptureCommand::Resume>(command->value)) {
            if (recording && resume_recording(*recording, now())) link.events->push({CaptureEvent::Resumed{}});
        } else {
            if (!recording) continue;
            ActiveRecording rec = std::move(*recording);
            recording.reset();
            auto finished = finish_recording(std::move(rec), std::get<CaptureCommand::Stop>(command->value).at);
            if (finished)
                link.events->push({CaptureEvent::Finished{std::move(*finished)}});
            else
                link.events->push({CaptureEvent::Failed{finished.error().text()}});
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
