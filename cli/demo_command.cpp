// `pellumo demo [--here]`: the whole chain on any machine. It starts what is missing (an X display
// of its own, a sound server whose microphone hears a generated voice), shows a small scene and
// uses it like a person while recording it with the recorder of `pellumo record`, finds the
// pauses, cuts them and exports at 1080p 30 fps; then it says what it made and how long each step
// took. Without --here it always records a display of its own, never the user's screen.
#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture/recording.h"
#include "cli/args.h"
#include "cli/commands.h"
#include "cli/demo_scene.h"
#include "cli/demo_servers.h"
#include "cli/demo_voice.h"
#include "cli/stop_signals.h"
#include "core/pauses.h"
#include "core/project.h"
#include "core/take.h"
#include "export/analysis.h"
#include "library/library.h"

namespace pellumo::demo {
// In demo_export.cpp. A cancelled export is a failure too; the caller knows it asked.
Result<void> export_at_1080p30(const std::filesystem::path& take, const std::filesystem::path& video,
                               const std::function<void(float)>& show, const std::atomic<bool>& cancel);
}  // namespace pellumo::demo

namespace pellumo::cli {
namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kUsage =
    "usage: pellumo demo [--here]\n"
    "  Records a small scene used by a scripted hand, cuts its pauses and exports it.\n"
    "  --here   record this machine's display (otherwise the demo starts a display of its own)\n";

constexpr double kRecordSeconds = 12;
constexpr int kDisplayWidth = 1280, kDisplayHeight = 720;
// Where the voice is silent, in seconds from the start of the recording.
constexpr Span kPauses[] = {{3.0, 5.2}, {7.4, 9.6}};

// Set at the first stop signal; every step looks at it.
std::atomic<bool> g_stop = false;

int failure(const std::string& message) {
    std::fprintf(stderr, "pellumo demo: %s\n", message.c_str());
    return 1;
}

std::string seconds_text(double s) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", s);
    return text;
}

// One line per step: redrawn while it runs on a terminal, then left with what it did and its time.
class Steps {
public:
    Steps() : terminal_(::isatty(STDERR_FILENO)) {}

    void begin(std::string what) {
        what_ = std::move(what);
        began_ = Clock::now();
        show("");
    }
    void show(const std::string& news) {
        if (!terminal_) return;
        std::fprintf(stderr, "\r\033[2K%s… %s", what_.c_str(), news.c_str());
        std::fflush(stderr);
    }
    void end(const std::string& name, const std::string& result) {
        const double took = std::chrono::duration<double>(Clock::now() - began_).count();
        times_.push_back(name + " " + seconds_text(took));
        std::fprintf(stderr, "%s%s: %s (%s)\n", terminal_ ? "\r\033[2K" : "", what_.c_str(), result.c_str(),
                     seconds_text(took).c_str());
    }
    void abandon() {
        if (terminal_) std::fputc('\n', stderr);
    }
    std::string times() const {
        std::string text;
        for (const auto& t : times_) text += (text.empty() ? "" : ", ") + t;
        return text;
    }

private:
    bool terminal_;
    std::string what_;
    Clock::time_point began_;
    std::vector<std::string> times_;
};

// The recording runs from the GTK main loop, so the scene keeps answering the hands meanwhile.
struct Recording {
    CaptureThread capture;
    Steps* steps = nullptr;
    std::function<void()> on_started;
    std::optional<Clock::time_point> stop_at;
    bool stop_sent = false;
    std::optional<RecordingResult> result;
    std::optional<std::string> failed;
};

gboolean watch_recording(gpointer data) {
    auto& r = *static_cast<Recording*>(data);
    while (auto event = r.capture.events->try_pop()) {
        if (auto* f = std::get_if<CaptureEvent::Failed>(&event->value)) {
            r.failed = f->text;
        } else if (std::holds_alternative<CaptureEvent::Started>(event->value) && !r.stop_at) {
            r.stop_at = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kRecordSeconds));
            r.on_started();
        } else if (auto* done = std::get_if<CaptureEvent::Finished>(&event->value)) {
            r.result = done->result;
        }
    }
    if (r.failed || r.result) {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
    }
    if (r.stop_at && !r.stop_sent) {
        const double left = std::chrono::duration<double>(*r.stop_at - Clock::now()).count();
        r.steps->show(std::to_string(int(std::max(0.0, left) + 0.99)) + " s left");
        if (left <= 0 || g_stop) {
            r.capture.commands->push({CaptureCommand::Stop{}});
            r.stop_sent = true;
        }
    }
    return G_SOURCE_CONTINUE;
}

}  // namespace

int demo(Args args) {
    bool here = false;
    for (const std::string_view a : args) {
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (a == "--here") here = true;
        else return usage_error("demo", "unknown argument \"" + std::string(a) + "\"", kUsage);
    }
    // Before any thread starts, so that none of them is ended by a stop signal instead.
    const StopSignals signals([](int) { g_stop = true; });
    auto stopped = [&] {
        std::fputs("pellumo demo: stopped\n", stderr);
        return signals.exit_code(130);
    };

    Steps steps;
    // The display: this machine's only when asked, else one of our own.
    std::optional<demo::OwnDisplay> display;
    if (here) {
        steps.begin("Looking for the display");
        if (!demo::display_reachable()) return steps.abandon(), failure("--here needs a display to record, and none is reachable");
        steps.end("display", std::string("recording ") + std::getenv("DISPLAY"));
    } else {
        steps.begin("Starting a virtual display");
        auto started = demo::start_display(kDisplayWidth, kDisplayHeight);
        if (!started) return steps.abandon(), failure(started.error().text());
        display.emplace(std::move(*started));
        steps.end("display", "Xvfb on " + display->name);
        // Nothing started on our own display may start a session bus that outlives us.
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
    }
    if (g_stop) return stopped();

    // The microphone: the machine's when a sound server answers, else a voice of our own.
    std::optional<demo::OwnSoundServer> sound;
    fs::path voice;
    steps.begin("Looking for a sound server");
    if (demo::sound_server_answers()) {
        steps.end("sound", "recording the default microphone");
    } else {
        auto started = demo::OwnSoundServer::start();
        if (!started) return steps.abandon(), failure(started.error().text());
        sound.emplace(std::move(*started));
        voice = sound->folder() / "voice.wav";
        const int rate = 48000;
        if (auto written = demo::write_wav(voice, demo::speech_like_sound(kRecordSeconds + 8, kPauses, rate), rate); !written)
            return steps.abandon(), failure(written.error().text());
        steps.end("sound", "a sound server of our own, with a voice that pauses twice");
    }
    if (g_stop) return stopped();

    steps.begin("Showing the scene");
    gdk_set_allowed_backends("x11");
    g_setenv("NO_AT_BRIDGE", "1", TRUE);
    if (!gtk_init_check(nullptr, nullptr)) return steps.abandon(), failure("Can't open the display for the scene");
    auto scene = demo::Scene::show(!here);
    if (!scene) return steps.abandon(), failure(scene.error().text());
    steps.end("scene", "three buttons and a text field");
    if (g_stop) return stopped();

    steps.begin("Recording " + std::to_string(int(kRecordSeconds)) + " s of it (screen, microphone, pointer)");
    auto folder = new_take_folder();
    if (!folder) return steps.abandon(), failure("Can't create the take folder: " + folder.error().text());
    Recording recording;
    recording.capture = spawn_capture_thread();
    recording.steps = &steps;
    std::optional<std::thread> hands;
    std::optional<Result<int>> used;
    std::optional<std::string> voice_failed;
    std::atomic<bool> hands_stop = false;
    recording.on_started = [&] {
        if (sound)
            if (auto played = sound->play(voice); !played) voice_failed = played.error().text();
        hands.emplace([&, layout = (*scene)->layout()] { used = demo::use_scene(layout, hands_stop); });
    };
    recording.capture.commands->push({CaptureCommand::Start{*folder, StartOptions{.fps = 30, .microphone = true}}});
    g_timeout_add(10, watch_recording, &recording);  // removes itself as it ends the loop
    gtk_main();
    hands_stop = true;
    if (hands) hands->join();
    scene->reset();
    if (recording.failed) return steps.abandon(), failure(*recording.failed);
    if (voice_failed) return steps.abandon(), failure(*voice_failed);
    if (used && !*used) return steps.abandon(), failure(used->error().text());
    const RecordingResult& taken = *recording.result;
    auto project = Project::create_for_take(taken.folder, taken.duration, taken.width, taken.height);
    if (!project) return steps.abandon(), failure("Can't save the project: " + project.error().text());
    if (g_stop) return steps.abandon(), stopped();  // the take stays, as `pellumo record` leaves it
    const std::size_t clicks = EventLog::load_or_empty(TakeFiles{taken.folder}.events()).clicks.size();
    steps.end("recording", seconds_text(taken.duration) + " at " + std::to_string(taken.width) + "×" +
                               std::to_string(taken.height) + ", " + std::to_string(clicks) + " clicks");
    sound.reset();  // the voice has done its part

    steps.begin("Listening for pauses");
    auto loudness = run_sound_analysis(taken.folder);
    if (!loudness) return steps.abandon(), failure(loudness.error().context("The sound analysis failed").text());
    // The voice pauses while the hands go on working, to show pauses cut: the action on screen is not kept here.
    if (*loudness) change_pause_setting(*project, **loudness, KeepAction{false}, {});
    if (auto saved = project->save(TakeFiles{taken.folder}.project()); !saved)
        return steps.abandon(), failure(saved.error().context("Can't save the project").text());
    const std::size_t pauses_cut = removed_cut_count(project->cuts);
    const double kept = kept_duration(project->kept_segments());
    steps.end("analysis", *loudness ? std::to_string(pauses_cut) + " pauses to cut" : "the recording has no sound");
    if (g_stop) return stopped();

    steps.begin("Exporting at 1080p 30 fps");
    const fs::path video = exported_video_path(taken.folder);
    auto exported = demo::export_at_1080p30(
        taken.folder, video, [&](float fraction) { steps.show(std::to_string(int(fraction * 100)) + "%"); }, g_stop);
    if (!exported) {
        steps.abandon();
        return g_stop ? stopped() : failure(exported.error().text());
    }
    steps.end("export", video.filename().string());

    std::printf("Take folder: %s\n", taken.folder.c_str());
    std::printf("Video: %s\n", video.c_str());
    std::printf("Length: %.1f s recorded, %.1f s after the cuts\n", project->duration, kept);
    std::printf("Zooms: %zu, from %zu clicks\n", project->zooms.size(), clicks);
    std::printf("Pauses cut: %zu\n", pauses_cut);
    std::printf("Time: %s\n", steps.times().c_str());
    return 0;
}

}  // namespace pellumo::cli
