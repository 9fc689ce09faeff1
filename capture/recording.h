#pragma once
// The life of one recording and the capture thread "pellumo-capture" that runs it: the
// application sends Start and Stop and hears Started, Finished or Failed.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "capture/encoder.h"
#include "capture/sound_input.h"
#include "capture/pointer.h"
#include "base/queue.h"
#include "capture/screen.h"
#include "base/error.h"

namespace pellumo {

struct StartOptions {
    std::uint32_t fps = 60;  // 0 counts as 1
    bool microphone = true;  // record a microphone
    std::string microphone_device;  // which: its name or the name it is shown with; empty: the default one
    bool computer_sound = false;    // record the sound the computer plays, as a second sound stream
    // Presses on this program's own windows are the user working the recorder (its window, its tray menu), not
    // the take's clicks. Off where the program records a window of its own as content (the demo's scene).
    bool drop_own_clicks = false;
    RecordSource source;  // what to record
    bool operator==(const StartOptions&) const = default;
};

struct RecordingResult {
    std::filesystem::path folder;
    double duration = 0;  // seconds from the first frame to where the take ends (see CaptureCommand::Stop)
    std::uint32_t width = 0, height = 0;  // the recording size
    // Frames of the take's time that show the picture before, because the machine was too busy
    // to take or encode a new one in time.
    std::uint64_t dropped_frames = 0;
    // Seconds into the take at which the microphone, or the computer's sound, was lost (the sound server or
    // the source went away); silence from there on.
    std::optional<double> sound_lost_at{};
    std::optional<double> computer_sound_lost_at{};
    // What had to be left out of this take (no sound, no pointer, no clicks) and why, for the user.
    std::vector<std::string> notes{};
    bool operator==(const RecordingResult&) const = default;
};

// What to tell the user after a take, one line each: frames dropped, sound lost, and the notes.
std::vector<std::string> recording_notes(const RecordingResult& result);

struct CaptureCommand {
    struct Start {
        std::filesystem::path folder;  // the take folder, already created
        StartOptions options;
        bool operator==(const Start&) const = default;
    };
    struct Stop {
        // Where the user began to stop (the tray's menu opened): the take ends there, before the menu and the
        // click on it. None: where the Stop is taken up.
        std::optional<Instant> at;
        bool operator==(const Stop&) const = default;
    };
    // A paused stretch is left out of the take: picture, sound and pointer go on after it without a gap.
    struct Pause {
        bool operator==(const Pause&) const = default;
    };
    struct Resume {
        bool operator==(const Resume&) const = default;
    };
    std::variant<Start, Stop, Pause, Resume> value;
};

struct CaptureEvent {
    // The desktop asks the user which screen to share (a dialog of the portal); the answer is awaited.
    struct Choosing {
        bool operator==(const Choosing&) const = default;
    };
    struct Started {  // the first frame was captured
        bool operator==(const Started&) const = default;
    };
    struct Finished {
        RecordingResult result;
        bool operator==(const Finished&) const = default;
    };
    struct Failed {
        std::string text;  // shown to the user as it is
        bool operator==(const Failed&) const = default;
    };
    // A Pause or Resume took effect: from here on the take leaves out, or keeps again, what happens.
    struct Paused {
        bool operator==(const Paused&) const = default;
    };
    struct Resumed {
        bool operator==(const Resumed&) const = default;
    };
    std::variant<Choosing, Started, Finished, Failed, Paused, Resumed> value;
};

using EventSender = std::shared_ptr<Queue<CaptureEvent>>;

// When the first frame was captured (its own capture time): time 0 of picture, sound and pointer log;
// and the stretches paused since, which the take's time leaves out.
struct FirstFrame {
    std::mutex mutex;
    std::optional<Instant> instant;
    std::vector<Pause> pauses;  // in order; only the last may still last
};

// Runs for every frame on the capture's thread; owns the encoder until the finish takes it out.
struct FrameHandler {
    std::mutex mutex;
    std::unique_ptr<Encoder> encoder;
    // One for each sound stream, in the file's order.
    struct SoundFeed {
        SoundSource source = SoundSource::Microphone;
        std::shared_ptr<Queue<HeardSound>> queue;
        std::uint32_t rate = 0;
        std::int64_t next = 0;  // where the sound heard so far ends, in sound frames from time 0
    };
    std::vector<SoundFeed> sounds;
    std::shared_ptr<FirstFrame> first_frame;
    std::shared_ptr<PointerJournal> journal;  // may be none
    EventSender events;
    std::uint32_t fps = 60;
    std::int64_t first_timestamp = 0;  // 100 ns units
    std::int64_t last_timestamp = 0;   // of the last frame, from the first

    Result<void> on_frame(const Frame& frame);
    // Hands the waiting sound to the encoder, each chunk where it was heard, less what was heard while
    // paused. Needs the lock.
    Result<void> take_sound();
    Result<void> take_sound(SoundFeed& feed, Instant zero, const std::vector<Pause>& pauses);
};

// Where a chunk of sound goes, in sound frames from time 0: right after the sound before (`next`),
// so that the jitter of a sound server's timing (and its settling while a stream starts) never
// cuts or pads; at its own time (`heard`, when known) after a gap the server told of (the first
// chunk too), or when the two differ by more than `tolerance` (a gap it did not tell of).
std::int64_t place_sound(std::int64_t next, std::optional<std::int64_t> heard, bool after_gap, std::int64_t tolerance);

// Alive from a successful start to the end of its finish. Dropping it stops everything without
// finishing the file.
struct ActiveRecording {
    std::filesystem::path folder;
    MonitorRect monitor;                  // physical pixels, as the system gives it
    std::uint32_t width = 0, height = 0;  // the recording size: the monitor's, rounded down to even
    std::vector<std::unique_ptr<SoundInput>> sound_inputs;  // in the file's order of their streams
    std::shared_ptr<FirstFrame> first_frame;
    std::shared_ptr<PointerJournal> journal;
    std::unique_ptr<PointerSampler> sampler;
    std::vector<std::string> notes;  // what had to be left out: a sound, the pointer
    bool own_folder = false;         // the folder was empty at the start: made for this recording
    std::shared_ptr<FrameHandler> handler;
    std::unique_ptr<ScreenCapture> capture;  // last, so it stops before the rest goes
};

// `cancelled` is asked now and then while the desktop asks the user which monitor to share; true
// ends the start. Choosing is sent on `events` when that question is put. A start that fails takes away
// what it wrote, and the folder too when it was empty before.
Result<ActiveRecording> start_recording(const std::filesystem::path& folder, const StartOptions& options,
                                        EventSender events, std::function<bool()> cancelled = {});
// Finishes whatever can be finished, even after an error during the take (a full disk): the file
// is closed and the pointer log and project of what was recorded are written; the error then
// names the take's folder, where it is kept. When not one picture could be kept, the error says so
// and the take's folder is taken away as a failed start's is.
// The take ends at `end` when it is given and earlier than the finish (never before its first frame): the
// pointer log stops there and so does the take's length, while the file may hold a moment more.
Result<RecordingResult> finish_recording(ActiveRecording recording, std::optional<Instant> end = std::nullopt);
// True once the capture ended by itself with an error: the recording should be finished.
bool capture_ended(const ActiveRecording& recording);
// Leaves out of the take what comes from `at` on, until resume_recording; a second pause, or one before
// the first frame, changes nothing. False when nothing changed.
bool pause_recording(ActiveRecording& recording, Instant at);
bool resume_recording(ActiveRecording& recording, Instant at);

struct CaptureThread {
    std::shared_ptr<Queue<CaptureCommand>> commands;  // closing it ends the thread
    std::shared_ptr<Queue<CaptureEvent>> events;
};

// Starts "pellumo-capture", which holds at most one recording and is never joined.
CaptureThread spawn_capture_thread();

}  // namespace pellumo
