#pragma once
// The life of one recording and the capture thread "pellumo-capture" that runs it: the
// application sends Start and Stop and hears Started, Finished or Failed.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "capture/encoder.h"
#include "capture/microphone.h"
#include "capture/pointer.h"
#include "capture/queue.h"
#include "capture/screen.h"
#include "core/error.h"

namespace pellumo {

struct StartOptions {
    std::uint32_t fps = 60;   // 0 counts as 1
    bool microphone = true;   // record the default microphone
    bool operator==(const StartOptions&) const = default;
};

struct RecordingResult {
    std::filesystem::path folder;
    double duration = 0;  // seconds from the first frame to the moment Stop was taken up
    std::uint32_t width = 0, height = 0;  // the recording size
    bool operator==(const RecordingResult&) const = default;
};

struct CaptureCommand {
    struct Start {
        std::filesystem::path folder;  // the take folder, already created
        StartOptions options;
        bool operator==(const Start&) const = default;
    };
    struct Stop {
        bool operator==(const Stop&) const = default;
    };
    std::variant<Start, Stop> value;
};

struct CaptureEvent {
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
    std::variant<Started, Finished, Failed> value;
};

using EventSender = std::shared_ptr<Queue<CaptureEvent>>;

// When the first frame was captured: time 0 of picture, sound and pointer log.
struct FirstFrame {
    std::mutex mutex;
    std::optional<Instant> instant;
};

// Runs for every frame on the capture's thread; owns the encoder until the finish takes it out.
struct FrameHandler {
    std::mutex mutex;
    std::unique_ptr<Encoder> encoder;
    std::shared_ptr<Queue<SoundChunk>> sound;  // none without a microphone
    std::shared_ptr<FirstFrame> first_frame;
    EventSender events;
    std::int64_t first_timestamp = 0;  // 100 ns units

    Result<void> on_frame(const Frame& frame);
};

// Alive from a successful start to the end of its finish. Dropping it stops everything without
// finishing the file.
struct ActiveRecording {
    std::filesystem::path folder;
    Rect monitor;                         // physical pixels, as the system gives it
    std::uint32_t width = 0, height = 0;  // the recording size: the monitor's, rounded down to even
    std::unique_ptr<Microphone> microphone;
    std::shared_ptr<Queue<SoundChunk>> sound;
    std::shared_ptr<FirstFrame> first_frame;
    std::unique_ptr<PointerSampler> sampler;
    std::shared_ptr<FrameHandler> handler;
    std::unique_ptr<ScreenCapture> capture;  // last, so it stops before the rest goes
};

Result<ActiveRecording> start_recording(const std::filesystem::path& folder, const StartOptions& options,
                                        EventSender events);
Result<RecordingResult> finish_recording(ActiveRecording recording);

struct CaptureThread {
    std::shared_ptr<Queue<CaptureCommand>> commands;  // closing it ends the thread
    std::shared_ptr<Queue<CaptureEvent>> events;
};

// Starts "pellumo-capture", which holds at most one recording and is never joined.
CaptureThread spawn_capture_thread();

}  // namespace pellumo
