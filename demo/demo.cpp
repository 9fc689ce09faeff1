#include "demo/demo.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture/recording.h"
#include "core/pauses.h"
#include "core/project.h"
#include "core/take.h"
#include "demo/scene.h"
#include "demo/servers.h"
#include "demo/voice.h"
#include "export/analysis.h"
#include "library/library.h"

namespace pellumo::demo {

// In export.cpp. A cancelled export is a failure too; the caller knows it asked.
Result<void> export_at_1080p30(const std::filesystem::path& take, const std::filesystem::path& video,
                               const std::function<void(float)>& show, const std::atomic<bool>& cancel);

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr double kRecordSeconds = 12;
constexpr int kDisplayWidth = 1280, kDisplayHeight = 720;
// Where the voice is silent, in seconds from the start of the recording.
constexpr Span kPauses[] = {{3.0, 5.2}, {7.4, 9.6}};

Ending failure(const std::string& message) {
    std::fprintf(stderr, "pellumo demo: %s\n", message.c_str());
    return Ending::Failed;
}

Ending stopped() {
    std::fputs("pellumo demo: stopped\n", stderr);
    return Ending::Stopped;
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
    const std::atomic<bool>* stop = nullptr;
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
            r.stop_at = Clock::now() +
                        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kRecordSeconds));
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
        if (left <= 0 || *r.stop) {
            r.capture.commands->push({CaptureCommand::Stop{}});
            r.stop_sent = true;
        }
    }
    return G_SOURCE_CONTINUE;
}

// What the steps hand on to each other, in the order they make it.
struct Demo {
    Demo(bool here, const std::atomic<bool>& stop) : here(here), stop(stop) {}

    const bool here;
    const std::atomic<bool>& stop;
    Steps steps;
    std::optional<OwnDisplay> display;
    std::optional<OwnSoundServer> sound;
    fs::path voice;
    std::unique_ptr<Scene> scene;
    std::optional<RecordingResult> taken;
    std::optional<Project> project;
    std::size_t clicks = 0, pauses_cut = 0;
    double kept = 0;  // seconds after the cuts
    fs::path video;
};

// Each step gives an ending when the demo ends there.
using Step = std::optional<Ending>;

// 1. The display: this machine's only when asked, else one of our own.
Step open_display(Demo& d) {
    if (d.here) {
        d.steps.begin("Looking for the display");
        if (!display_reachable())
            return d.steps.abandon(), failure("--here needs a display to record, and none is reachable");
        d.steps.end("display", std::string("recording ") + std::getenv("DISPLAY"));
    } else {
        d.steps.begin("Starting a virtual display");
        auto started = start_display(kDisplayWidth, kDisplayHeight);
        if (!started) return d.steps.abandon(), failure(started.error().text());
        d.display.emplace(std::move(*started));
        d.steps.end("display", "Xvfb on " + d.display->name);
        // Nothing started on our own display may start a session bus that outlives us.
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
    }
    if (d.stop) return stopped();
    return std::nullopt;
}

// 2. The microphone: the machine's when a sound server answers, else a voice of our own.
Step open_microphone(Demo& d) {
    d.steps.begin("Looking for a sound server");
    if (sound_server_answers()) {
        d.steps.end("sound", "recording the default microphone");
    } else {
        auto started = OwnSoundServer::start();
        if (!started) return d.steps.abandon(), failure(started.error().text());
        d.sound.emplace(std::move(*started));
        d.voice = d.sound->folder() / "voice.wav";
        const int rate = 48000;
        if (auto written = write_wav(d.voice, speech_like_sound(kRecordSeconds + 8, kPauses, rate), rate); !written)
            return d.steps.abandon(), failure(written.error().text());
        d.steps.end("sound", "a sound server of our own, with a voice that pauses twice");
    }
    if (d.stop) return stopped();
    return std::nullopt;
}

// 3. The scene, on the display.
Step show_scene(Demo& d) {
    d.steps.begin("Showing the scene");
    gdk_set_allowed_backends("x11");
    g_setenv("NO_AT_BRIDGE", "1", TRUE);
    if (!gtk_init_check(nullptr, nullptr)) return d.steps.abandon(), failure("Can't open the display for the scene");
    auto scene = Scene::show(!d.here);
    if (!scene) return d.steps.abandon(), failure(scene.error().text());
    d.scene = std::move(*scene);
    d.steps.end("scene", "three buttons and a text field");
    if (d.stop) return stopped();
    return std::nullopt;
}

// 4. The recording, while the hands use the scene and the voice speaks; the take gets its project.
Step record_scene(Demo& d) {
    d.steps.begin("Recording " + std::to_string(int(kRecordSeconds)) + " s of it (screen, microphone, pointer)");
    auto folder = new_take_folder();
    if (!folder) return d.steps.abandon(), failure("Can't create the take folder: " + folder.error().text());
    Recording recording;
    recording.capture = spawn_capture_thread();
    recording.steps = &d.steps;
    recording.stop = &d.stop;
    std::optional<std::thread> hands;
    std::optional<Result<int>> used;
    std::optional<std::string> voice_failed;
    std::atomic<bool> hands_stop = false;
    recording.on_started = [&] {
        if (d.sound)
            if (auto played = d.sound->play(d.voice); !played) voice_failed = played.error().text();
        hands.emplace([&, layout = d.scene->layout()] { used = use_scene(layout, hands_stop); });
    };
    recording.capture.commands->push({CaptureCommand::Start{*folder, StartOptions{.fps = 30, .microphone = true}}});
    g_timeout_add(10, watch_recording, &recording);  // removes itself as it ends the loop
    gtk_main();
    hands_stop = true;
    if (hands) hands->join();
    d.scene.reset();
    if (recording.failed) return d.steps.abandon(), failure(*recording.failed);
    if (voice_failed) return d.steps.abandon(), failure(*voice_failed);
    if (used && !*used) return d.steps.abandon(), failure(used->error().text());
    const RecordingResult& taken = d.taken.emplace(*recording.result);
    auto project = Project::create_for_take(taken.folder, taken.duration, taken.width, taken.height);
    if (!project) return d.steps.abandon(), failure("Can't save the project: " + project.error().text());
    d.project = std::move(*project);
    if (d.stop) return d.steps.abandon(), stopped();  // the take stays, as `pellumo record` leaves it
    d.clicks = EventLog::load_or_empty(TakeFiles{taken.folder}.events()).clicks.size();
    d.steps.end("recording", seconds_text(taken.duration) + " at " + std::to_string(taken.width) + "×" +
                                 std::to_string(taken.height) + ", " + std::to_string(d.clicks) + " clicks");
    d.sound.reset();  // the voice has done its part
    return std::nullopt;
}

// 5. The pauses found in the sound and cut.
Step cut_pauses(Demo& d) {
    d.steps.begin("Listening for pauses");
    auto loudness = run_sound_analysis(d.taken->folder);
    if (!loudness) return d.steps.abandon(), failure(loudness.error().context("The sound analysis failed").text());
    // The voice pauses while the hands go on working, to show pauses cut: the action on screen is not kept here.
    if (*loudness) change_pause_setting(*d.project, **loudness, KeepAction{false}, {});
    if (auto saved = d.project->save(TakeFiles{d.taken->folder}.project()); !saved)
        return d.steps.abandon(), failure(saved.error().context("Can't save the project").text());
    d.pauses_cut = removed_cut_count(d.project->cuts);
    d.kept = output_duration(d.project->output_pieces());
    d.steps.end("analysis", *loudness ? std::to_string(d.pauses_cut) + " pauses to cut" : "the recording has no sound");
    if (d.stop) return stopped();
    return std::nullopt;
}

// 6. The export, beside the take.
Step export_video(Demo& d) {
    d.steps.begin("Exporting at 1080p 30 fps");
    d.video = exported_video_path(d.taken->folder);
    auto exported = export_at_1080p30(
        d.taken->folder, d.video, [&](float fraction) { d.steps.show(std::to_string(int(fraction * 100)) + "%"); },
        d.stop);
    if (!exported) {
        d.steps.abandon();
        return d.stop ? stopped() : failure(exported.error().text());
    }
    d.steps.end("export", d.video.filename().string());
    return std::nullopt;
}

// 7. What was made, and how long each step took.
void say_what_was_made(const Demo& d) {
    std::printf("Take folder: %s\n", d.taken->folder.c_str());
    std::printf("Video: %s\n", d.video.c_str());
    std::printf("Length: %.1f s recorded, %.1f s after the cuts\n", d.project->duration, d.kept);
    std::printf("Zooms: %zu, from %zu clicks\n", d.project->zooms.size(), d.clicks);
    std::printf("Pauses cut: %zu\n", d.pauses_cut);
    std::printf("Time: %s\n", d.steps.times().c_str());
}

}  // namespace

Ending run(bool here, const std::atomic<bool>& stop) {
    Demo d(here, stop);
    for (Step (*step)(Demo&) : {open_display, open_microphone, show_scene, record_scene, cut_pauses, export_video})
        if (const Step ended = step(d)) return *ended;
    say_what_was_made(d);
    return Ending::Done;
}

}  // namespace pellumo::demo
