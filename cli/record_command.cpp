// `pellumo record [--seconds N] [--microphone NAME|none] [--computer-sound] [--countdown]
// [--monitor NAME | --window ID | --area X,Y,W,H]`: records the monitor under the pointer (or the chosen monitor,
// window or area) into a new take of the library, as the record button does, and prints the take folder.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <csignal>
#include <cstdlib>
#include <string>

#include "capture/recording.h"
#include "capture/screen_backend.h"
#include "cli/args.h"
#include "cli/commands.h"
#include "cli/stop_signals.h"
#include "core/project.h"
#include "library/library.h"
#ifdef PELLUMO_HAS_APP
#include "app/countdown.h"
#endif

namespace pellumo::cli {
namespace {

// Printed to stdout by --help and passed with every usage error.
constexpr const char* kUsage =
    "usage: pellumo record [--seconds N] [--microphone NAME|none] [--computer-sound] [--countdown]\n"
    "                      [--monitor NAME | --window ID | --area X,Y,W,H]\n"
    "       pellumo record --list\n"
    "--microphone chooses the microphone by name (--list shows them), or none; the default one otherwise.\n"
    "--computer-sound records the sound the computer plays too, as a second sound stream.\n"
    "--countdown shows 3, 2, 1 on the screen first; Escape or Ctrl+C then cancels and nothing is recorded.\n"
    "SIGUSR1 pauses the recording and SIGUSR2 resumes it; a paused stretch is not in the take.\n";

// Adds the command's name to the message and returns what cli::usage_error returns; the tests
// expect exit code 2 for these refusals.
int usage_error(const std::string& message) { return cli::usage_error("record", message, kUsage); }

// For failures after the arguments were accepted; it returns exit code 1, so callers can tell
// these from usage errors.
int failure(const std::string& message) {
    std::fprintf(stderr, "pellumo record: %s\n", message.c_str());
    return 1;
}

// "X,Y,W,H" in desktop pixels.
std::optional<MonitorRect> parse_area(std::string_view text) {
    // Parsed as 64-bit so that values too large for the rectangle's 32-bit fields can be refused
    // before they are narrowed.
    std::int64_t v[4];
    for (int i = 0; i < 4; ++i) {
        // The first three fields end at a comma and the fourth takes the rest. "1,2,3" reaches the
        // fourth field with nothing left, and from_chars fails on the empty text. "1,2,3,4,5"
        // leaves ",5" after the 4, so the end check refuses it.
        const std::size_t comma = i < 3 ? text.find(',') : text.size();
        if (comma == std::string_view::npos) return std::nullopt;
        auto [end, ec] = std::from_chars(text.data(), text.data() + comma, v[i]);
        if (ec != std::errc{} || end != text.data() + comma) return std::nullopt;
        // After the fourth field comma equals text.size(), so the min keeps remove_prefix from
        // going past the end.
        text.remove_prefix(std::min(comma + 1, text.size()));
    }
    // Width and height must be above 0, so "1,2,0,4" is refused. Every value is capped at 1<<20
    // (1048576) in size, which keeps the int32 and uint32 casts below exact.
    if (v[2] <= 0 || v[3] <= 0 || std::llabs(v[0]) > 1 << 20 || std::llabs(v[1]) > 1 << 20 || v[2] > 1 << 20 ||
        v[3] > 1 << 20)
        return std::nullopt;
    return MonitorRect{std::int32_t(v[0]), std::int32_t(v[1]), std::uint32_t(v[2]), std::uint32_t(v[3])};
}

// A window as xwininfo and xdotool print it: decimal, or hexadecimal after "0x".
std::optional<std::uint32_t> parse_window(std::string_view text) {
    int base = 10;
    // "0x1a" becomes 26. "0x" alone leaves empty text, which the check below refuses, as it
    // refuses id 0.
    if (text.starts_with("0x") || text.starts_with("0X")) {
        text.remove_prefix(2);
        base = 16;
    }
    std::uint32_t id = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id, base);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || id == 0) return std::nullopt;
    return id;
}

int list_sources() {
    // With the portal the desktop itself offers the choice, so nothing is listed and the command
    // still succeeds.
    if (choose_screen_backend().backend == ScreenBackend::Portal) {
        std::puts("The desktop asks which monitor or window to share when the recording starts.");
        return 0;
    }
    auto screen = open_x11_screen();
    // Only an X11 screen that fails to open stops the listing; a microphone that can't be listed
    // below is printed as a "none:" line with its reason.
    if (!screen) return failure(screen.error().text());
    std::puts("Monitors:");
    for (const MonitorChoice& m : (*screen)->monitors())
        std::printf("  %s\t%ux%u+%d+%d%s\n", m.name.c_str(), m.rect.width, m.rect.height, m.rect.left, m.rect.top,
                    m.primary ? "\tprimary" : "");
    std::puts("Microphones:");
    if (auto microphones = list_microphones(); !microphones)
        std::printf("  none: %s\n", microphones.error().text().c_str());
    else
        for (const SoundDevice& d : *microphones)
            std::printf("  %s\t%s%s\n", d.name.c_str(), d.description.c_str(), d.is_default ? "\tdefault" : "");
    std::puts("Windows:");
    for (const WindowChoice& w : (*screen)->windows())
        std::printf("  0x%x\t%ux%u+%d+%d\t%s\n", w.id, w.rect.width, w.rect.height, w.rect.left, w.rect.top,
                    w.title.c_str());
    return 0;
}

}  // namespace

// Parses every argument before anything is created, optionally shows the countdown, and only then
// makes the take folder and starts the capture thread. The loop below feeds it pause, resume and
// stop commands and reads its events until Finished, which is saved as the take's project.
int record(Args args) {
    std::optional<double> seconds;
    // Read only in builds with the window; without one, --countdown is refused before it could be
    // set.
    [[maybe_unused]] bool countdown = false;
    StartOptions options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view a = args[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            std::printf(
                "\nThe screen is recorded through %s.\nPELLUMO_CAPTURE=x11 or PELLUMO_CAPTURE=portal chooses one.\n",
                describe(choose_screen_backend()).c_str());
            return 0;
        }
        if (a == "--list") {
            // Any other argument, before --list or after it, makes the count differ from 1 and is
            // refused.
            if (args.size() != 1) return usage_error("--list goes alone");
            return list_sources();
        }
        if (a == "--monitor" || a == "--window" || a == "--area") {
            if (i + 1 == args.size()) return usage_error(std::string(a) + " needs a value");
            // The source is still the default, pointer-following one only until the first of these
            // options sets it, so a second choice is refused.
            if (options.source.kind != RecordSource::Kind::ScreenUnderPointer)
                return usage_error("choose one of --monitor, --window and --area");
            // The value is consumed here, so the loop's own ++i moves past it.
            const std::string_view value = args[++i];
            if (a == "--monitor") {
                if (value.empty()) return usage_error("--monitor needs a name (pellumo record --list shows them)");
                options.source = {.kind = RecordSource::Kind::Monitor, .monitor = std::string(value)};
            } else if (a == "--window") {
                const auto id = parse_window(value);
                if (!id) return usage_error("--window needs a window's number (pellumo record --list shows them)");
                options.source = {.kind = RecordSource::Kind::Window, .window = *id};
            } else {
                const auto area = parse_area(value);
                if (!area) return usage_error("--area needs X,Y,WIDTH,HEIGHT in pixels, the size above 0");
                options.source = {.kind = RecordSource::Kind::Area, .area = *area};
            }
        } else if (a == "--countdown") {
#ifdef PELLUMO_HAS_APP
            countdown = true;
#else
            return usage_error("this build has no countdown (it was built without its window)");
#endif
        } else if (a == "--no-microphone") {
            options.microphone = false;
        } else if (a == "--microphone") {
            if (i + 1 == args.size()) return usage_error("--microphone needs a name, or none");
            const std::string_view value = args[++i];
            if (value.empty()) return usage_error("--microphone needs a name, or none");
            // "none" turns the microphone off and clears the device name; any other name turns it
            // on and picks that device. A later --microphone NAME turns the microphone back on
            // after --no-microphone.
            options.microphone = value != "none";
            options.microphone_device = value == "none" ? "" : std::string(value);
        } else if (a == "--computer-sound") {
            options.computer_sound = true;
        } else if (a == "--seconds") {
            if (i + 1 == args.size()) return usage_error("--seconds needs a value");
            const std::string_view value = args[++i];
            double v = 0;
            auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
            // !(v > 0) also refuses NaN and isfinite refuses infinity, so "-1", "0" and "inf" are
            // all usage errors.
            if (ec != std::errc{} || end != value.data() + value.size() || !(v > 0) || !std::isfinite(v))
                return usage_error("--seconds must be a number above 0");
            seconds = v;
        } else {
            return usage_error("unknown argument \"" + std::string(a) + "\"");
        }
    }

    // Ctrl+C, a termination request or a hang-up stops the recording as the stop button does; SIGUSR1 pauses it and
    // SIGUSR2 resumes it. The pause signals are blocked first, so the stop signals' thread never takes one.
    PauseSignals pause;
    // Made after the pause signals are blocked, as the comment above needs. The tests expect a
    // process stopped by one of these signals to exit with 128 plus the signal number.
    const StopSignals stop;

#ifdef PELLUMO_HAS_APP
    // Before the take's folder is made, so that a cancel leaves nothing behind.
    if (countdown)
        switch (run_countdown(kCountdownSeconds, countdown_place(options.source),
                              [&stop] { return stop.received() != 0; })) {
            // Only Done goes on to record. The other outcomes return before new_take_folder runs,
            // so the library stays untouched.
            case CountdownEnd::Done: break;
            case CountdownEnd::NoDisplay: return failure("no display to show the countdown on");
            case CountdownEnd::Cancelled:
                std::fputs("Cancelled; nothing was recorded.\n", stderr);
                return stop.exit_code(1);
        }
#endif

    // Made only after every argument was accepted; the test for refused arguments checks that the
    // library stays empty.
    auto folder = new_take_folder();
    if (!folder) return failure("Can't create the take folder: " + folder.error().text());

    CaptureThread capture = spawn_capture_thread();
    // The capture thread does the recording; it reports back only through capture.events, which
    // the loop below reads.
    capture.commands->push({CaptureCommand::Start{*folder, options}});

    using Clock = std::chrono::steady_clock;
    // Set only when Started arrives, so --seconds counts from the first recorded moment rather
    // than from the launch or the desktop's sharing dialog.
    std::optional<Clock::time_point> stop_at;
    std::optional<Clock::time_point> paused_since;
    for (bool started = false;;) {
        // Every queued pause signal is handled before the wait, each one turned into one command
        // in arrival order.
        while (const int signal = pause.take())
            capture.commands->push({signal == SIGUSR1 ? CaptureCommand{CaptureCommand::Pause{}}
                                                      : CaptureCommand{CaptureCommand::Resume{}}});
        // At most 40 ms, so that signals and the stop check are polled often. With a deadline the
        // wait shrinks to the time left and is clamped at 0 once it has passed: 15 ms left means a
        // 15 ms wait.
        auto wait = std::chrono::milliseconds(40);
        if (stop_at)
            wait = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(*stop_at - Clock::now()),
                              std::chrono::milliseconds(0), wait);
        if (auto event = capture.events->pop_for(wait)) {
            if (auto* failed = std::get_if<CaptureEvent::Failed>(&event->value)) return failure(failed->text);
            // The desktop may now wait for a person; each of its waits has a time limit of its own.
            if (std::holds_alternative<CaptureEvent::Choosing>(event->value))
                std::fputs(
                    "Waiting for the desktop to share the screen (it may ask which one)… press Ctrl+C to give up\n",
                    stderr);
            // started keeps a repeated Started from moving the deadline or printing again.
            if (std::holds_alternative<CaptureEvent::Started>(event->value) && !started) {
                started = true;
                if (seconds)
                    stop_at = Clock::now() +
                              std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*seconds));
                std::fputs(seconds ? "Recording…\n" : "Recording… press Ctrl+C to stop\n", stderr);
            }
            // --seconds counts the time recorded: a pause moves the end on by its length.
            if (std::holds_alternative<CaptureEvent::Paused>(event->value)) {
                paused_since = Clock::now();
                std::fputs("Paused\n", stderr);
            }
            if (std::holds_alternative<CaptureEvent::Resumed>(event->value) && paused_since) {
                // The deadline moves on by the pause's length. A 2-second run paused for 2 seconds
                // ends 4 seconds after it began, and the take still holds about 2 seconds.
                if (stop_at) *stop_at += Clock::now() - *paused_since;
                paused_since.reset();
                std::fputs("Recording…\n", stderr);
            }
        }
        // A stop signal ends the loop at once. A deadline reached while paused waits for the
        // resume, which moves it on.
        if (stop.received() || (stop_at && !paused_since && Clock::now() >= *stop_at)) break;
    }
    // Stop is sent only after the loop, and the wait below blocks until the thread reports its
    // outcome.
    capture.commands->push({CaptureCommand::Stop{}});

    for (;;) {
        auto event = capture.events->pop();
        // A pop that gives nothing back is reported as a lost recording.
        if (!event) return failure("The recording was lost");
        if (auto* failed = std::get_if<CaptureEvent::Failed>(&event->value)) return failure(failed->text);
        if (auto* done = std::get_if<CaptureEvent::Finished>(&event->value)) {
            const RecordingResult& r = done->result;
            // The project is made from what the recording reports about itself, not from the
            // requested options.
            auto project = Project::create_for_take(r.folder, r.duration, r.width, r.height);
            if (!project) return failure("Can't save the project: " + project.error().text());
            for (const std::string& note : recording_notes(r)) std::fprintf(stderr, "%s\n", note.c_str());
            std::fprintf(stderr, "Recorded through %s.\n", describe(choose_screen_backend()).c_str());
            // Only the folder goes to stdout, so a script can capture it; every message above went
            // to stderr.
            std::printf("%s\n", r.folder.c_str());
            return stop.exit_code(0);
        }
    }
}

}  // namespace pellumo::cli
