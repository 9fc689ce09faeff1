#pragma once
// The pointer sampler: a thread that watches the pointer and its two main buttons about 240 times
// a second while a recording runs, and the turning of what it saw into the take's pointer log.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "capture/screen.h"
#include "core/events.h"
#include "core/take.h"

namespace pellumo {

using Instant = std::chrono::steady_clock::time_point;

struct RawSample {
    Instant t;
    double x = 0, y = 0;  // desktop pixels
    bool operator==(const RawSample&) const = default;
};

struct RawClick {
    Instant t;
    double x = 0, y = 0;  // desktop pixels, read in the same tick
    Button button = Button::Left;
    bool operator==(const RawClick&) const = default;
};

struct RawPointerLog {
    std::vector<RawSample> samples;  // only when the position changed
    std::vector<RawClick> clicks;    // presses only
};

// A stretch of the recording left out of the take: nothing of it is kept, and what comes after follows
// on without a gap, as if the clock had stood still.
struct Pause {
    Instant from;
    std::optional<Instant> to;  // none while it lasts
    bool operator==(const Pause&) const = default;
};

// How much of the time before `t` was paused.
std::chrono::nanoseconds paused_before(std::span<const Pause> pauses, Instant t);
bool is_paused(std::span<const Pause> pauses, Instant t);
// Seconds into the take at `t`, from the first frame with the pauses taken out; a paused instant counts
// as where its pause began.
double take_seconds(Instant first_frame, std::span<const Pause> pauses, Instant t);

inline constexpr std::chrono::nanoseconds kPointerTick{4'167'000};
inline constexpr std::chrono::milliseconds kJournalPeriod{500};

// The take's pointer as it is sampled, in a file of its own ("pointer.journal"), so that a
// recorder that is killed loses at most the last half second of it. One record a line: the
// monitor first, then samples, clicks and the first frame's instant as they come. The file is
// locked while its recording runs.
class PointerJournal {
public:
    static Result<std::unique_ptr<PointerJournal>> create(const std::filesystem::path& path,
                                                          const MonitorRect& monitor);
    ~PointerJournal();  // closes the file, which ends the lock
    PointerJournal(const PointerJournal&) = delete;
    PointerJournal& operator=(const PointerJournal&) = delete;

    void note_first_frame(Instant at);    // written at once
    void note_pause(const Pause& pause);  // its start, or its end once it has one; written at once
    void note(const RawSample& s);        // kept until the next flush
    void note(const RawClick& c);
    // Appends what was noted; a failure (a full disk) is kept for the finish to ignore or report.
    void flush();

private:
    explicit PointerJournal(int fd) : fd_(fd) {}
    void write_out(std::string& text);
    std::mutex mutex_;
    int fd_;
    std::string pending_;
};

struct PointerJournalContents {
    MonitorRect monitor;
    std::optional<Instant> first_frame;
    RawPointerLog raw;
    std::vector<Pause> pauses;
};
// Reads a journal back; a line cut short by the end of the file is left out.
Result<PointerJournalContents> read_pointer_journal(const std::filesystem::path& path);
// True while a running recording holds the journal in the folder.
bool pointer_journal_in_use(const std::filesystem::path& path);

class PointerSampler {
public:
    // Starts the thread "pellumo-pointer". A missing reader gives ticks that read nothing; with a
    // journal, what it sees is also written there every half second. With `drop_own_clicks`, a press
    // on a window of this program is not a click.
    explicit PointerSampler(std::unique_ptr<PointerReader> reader, std::shared_ptr<PointerJournal> journal = nullptr,
                            bool drop_own_clicks = false);
    ~PointerSampler();  // raises the flag and waits
    PointerSampler(const PointerSampler&) = delete;
    PointerSampler& operator=(const PointerSampler&) = delete;

    void raise_stop() { stop_.store(true); }
    // Waits for the thread and hands over what it saw; once.
    RawPointerLog wait();

private:
    void run();

    std::unique_ptr<PointerReader> reader_;
    std::shared_ptr<PointerJournal> journal_;
    bool drop_own_clicks_ = false;
    std::atomic<bool> stop_{false};
    RawPointerLog log_;  // the thread's own until it has ended
    std::thread thread_;
};

// Seconds from `from` to `to`, negative when `to` is earlier.
double seconds_between(Instant from, Instant to);

// The take's pointer log: times from the first frame, positions as fractions of the monitor (its
// real, unrounded size). The last position seen before the first frame becomes the sample at 0.
// Nothing after `end`, where the take ends, is kept, nor anything in a pause: the position a pause
// ended with is the sample where the take goes on.
EventLog build_event_log(const RawPointerLog& raw, Instant first_frame, const MonitorRect& monitor,
                         std::optional<Instant> end = std::nullopt, std::span<const Pause> pauses = {});

}  // namespace pellumo
