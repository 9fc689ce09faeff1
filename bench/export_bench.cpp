// Export speed against two references measured in the same run:
//  - the floor: the same decoder and encoder chained by a pipe with nothing drawn in between
//    (decoded straight at the output size, cut frames dropped, same encoder settings);
//  - a peer doing the whole picture inside one ffmpeg filter graph (gradient background, scale,
//    rounded mask, blurred shadow, overlay), at whole-pixel positions only.
// Usage: export_bench [--seconds S] (30 by default). Prints wall times and ratios.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/events.h"
#include "core/project.h"
#include "export/export.h"
#include "testing/media.h"
#include "export/tools.h"
#include "platform/process.h"
#include "render/scene.h"

namespace fs = std::filesystem;
using namespace pellumo;

namespace {

using Clock = std::chrono::steady_clock;

// Wall time from steady_clock, which moves forward only and is not changed by setting the system
// clock.
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// On failure it prints the label and the error text, then ends the whole process with status 1, so
// a failing reference stops the run before any ratio is printed.
void check(const Result<void>& r, const char* what) {
    if (!r) {
        std::fprintf(stderr, "%s: %s\n", what, r.error().text().c_str());
        std::exit(1);
    }
}

std::string n(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

// The floor: decoder -> our process (frames passed on untouched, cut ones dropped) -> encoder.
Result<void> run_floor(const fs::path& ffmpeg, ExportPlan plan) {
    // The plan is a copy, so only this run decodes straight at the output size and the caller's
    // decode size stays as it was. Each frame then passes through unscaled.
    plan.decode = plan.out;
    auto dcmd = ffmpeg_command(ffmpeg);
    dcmd.args = decoder_args(plan);
    dcmd.out = platform::Stdio::Pipe;
    dcmd.err = platform::Stdio::Pipe;
    auto ecmd = ffmpeg_command(ffmpeg);
    ecmd.args = encoder_args(plan);
    ecmd.in = platform::Stdio::Pipe;
    ecmd.err = platform::Stdio::Pipe;
    auto decoder = TRY(platform::Process::start(dcmd));
    // Both error streams are collected while the processes run. Their text is fetched with get()
    // only after both have exited.
    auto derr = platform::drain(std::move(decoder.errors));
    auto encoder = TRY(platform::Process::start(ecmd));
    auto eerr = platform::drain(std::move(encoder.errors));
    // One RGBA frame at the output size, e.g. 1920x1080x4 = 8,294,400 bytes. The size_t cast makes
    // the product use size_t rather than 32-bit arithmetic.
    std::vector<std::byte> frame(std::size_t(plan.out.width) * plan.out.height * 4);
    // Frame i stands at i / fps seconds, e.g. frame 1200 at 60 fps is 20 s. A false from
    // read_exactly ends the loop at the end of the decoder's output. Frames outside the kept
    // segments are read but never written.
    for (std::uint64_t i = 0;; ++i) {
        if (!TRY(platform::read_exactly(decoder.output, frame))) break;
        if (!is_kept(plan.kept, double(i) / plan.fps)) continue;
        TRY(platform::write_all(encoder.input, frame));
    }
    // Closing the encoder's input tells it the stream has ended so it can finish the file. Only
    // after both pipes are closed are the two processes waited on.
    encoder.input.close();
    decoder.output.close();
    int dc = TRY(decoder.wait()), ec = TRY(encoder.wait());
    std::string dt = derr.get(), et = eerr.get();
    // Either nonzero exit code fails the floor, with both error texts joined into the message.
    if (dc != 0 || ec != 0) return fail("floor failed: " + dt + et);
    return {};
}

// The peer: one ffmpeg, the whole picture in its filter graph.
Result<void> run_peer(const fs::path& ffmpeg, const ExportPlan& plan, const FrameLayout& l, double duration) {
    const int W = int(plan.out.width), H = int(plan.out.height);
    // The content size is rounded to whole pixels, then the low bit is cleared so it is even:
    // 1209.4 becomes 1209, then 1208.
    const int cw = int(std::lround(l.content.w)) & ~1, ch = int(std::lround(l.content.h)) & ~1;
    // Positions are rounded to whole pixels, the only placement this peer can do.
    const int x = int(std::lround(l.content.x)), y = int(std::lround(l.content.y));
    const int r = int(std::lround(l.radius));
    // The shadow is read through l.shadow, so the layout must have one. The blur radius is at
    // least 1.
    const int b = std::max(1, int(std::lround(l.shadow->sigma)));
    // The mask is padded by three blur radii so the blur can spread past the content's edge: a
    // sigma of 12 gives b = 12 and pad = 36. dy moves the shadow down.
    const int pad = 3 * b, dy = int(std::lround(l.shadow->dy));
    const std::string fps = std::to_string(plan.fps);
    // Still pictures are made once and repeated for every frame of the recording.
    const std::string still =
        ",trim=end_frame=1,loop=loop=" + std::to_string(std::uint64_t(std::ceil(duration * plan.fps)) + 1) + ":size=1";
    // Each kept segment [s, e] becomes between(t\,s\,e) and the terms are joined with "+", so
    // select keeps a frame when any term is 1. The commas are escaped because a bare comma
    // separates filters in the graph.
    std::string keep_expr;
    for (auto [s, e] : plan.kept)
        keep_expr += (keep_expr.empty() ? "" : "+") + std::string("between(t\\,") + n(s) + "\\," + n(e - 1e-6) + ")";
    // The rounded-corner mask: a pixel is 255 when its distance to the inner rectangle [r, cw-1-r]
    // x [r, ch-1-r] is at most r. Inside that rectangle both max terms are 0. For r = 20, pixel
    // (0,0) is hypot(20,20) ≈ 28.3 away, so it is 0.
    const std::string inside = "255*lte(hypot(max(max(" + std::to_string(r) + "-X\\,X-" + std::to_string(cw - 1 - r) +
                               ")\\,0)\\,max(max(" + std::to_string(r) + "-Y\\,Y-" + std::to_string(ch - 1 - r) +
                               ")\\,0))\\," + std::to_string(r) + ")";
    // The gradient background and the mask are each made once as stills. One copy of the mask is
    // padded, box-blurred and scaled to 45% to become the alpha of a black shadow. The shadow is
    // laid at the content position, shifted by dy and less the pad. The source is then set to the
    // output fps, scaled bicubic, given the mask as alpha and laid on top. shortest=1 ends at the
    // source's end, select keeps only the kept frames, and setpts renumbers them without gaps.
    std::string g = "gradients=s=" + std::to_string(W) + "x" + std::to_string(H) + ":r=" + fps +
                    ":c0=0x4f46e5:c1=0xdb2777:x0=0:y0=0:x1=0:y1=" + std::to_string(H) + ":speed=0.00001" + still +
                    ",format=rgba[bg];"
                    "color=c=black:s=" +
                    std::to_string(cw) + "x" + std::to_string(ch) + ":r=" + fps +
                    ",trim=end_frame=1,format=gray,geq=lum=" + inside + still +
                    ",split=2[m1][m2];"
                    "[m2]pad=w=" +
                    std::to_string(cw + 2 * pad) + ":h=" + std::to_string(ch + 2 * pad) + ":x=" + std::to_string(pad) +
                    ":y=" + std::to_string(pad) + ":color=black,boxblur=luma_radius=" + std::to_string(b) +
                    ":luma_power=3,lut=y=val*0.45[sa];"
                    "color=c=black:s=" +
                    std::to_string(cw + 2 * pad) + "x" + std::to_string(ch + 2 * pad) + ":r=" + fps + still +
                    ",format=rgba[sb];"
                    "[sb][sa]alphamerge[shadow];"
                    "[bg][shadow]overlay=x=" +
                    std::to_string(x - pad) + ":y=" + std::to_string(y + dy - pad) +
                    "[bg2];"
                    "[0:v]fps=" +
                    fps + ",scale=" + std::to_string(cw) + ":" + std::to_string(ch) +
                    ":flags=bicubic,format=rgba[c0];[c0][m1]alphamerge[content];"
                    "[bg2][content]overlay=x=" +
                    std::to_string(x) + ":y=" + std::to_string(y) + ":shortest=1,select=" + keep_expr + ",setpts=N/" +
                    fps + "/TB," + "scale=out_color_matrix=bt709:out_range=tv,format=yuv420p[v];";
    // The export's audio graph names its sound as input 1, but here the recording is the only
    // input. The first "[1:a]" (5 characters) is therefore rewritten to "[0:a]".
    std::string audio = audio_filter_graph(plan.kept);
    audio.replace(audio.find("[1:a]"), 5, "[0:a]");
    g += audio;
    auto cmd = ffmpeg_command(ffmpeg);
    // The video bitrate and the bt709 tags are taken so that the peer's encode settings match the
    // export's.
    cmd.args = {"-v",
                "error",
                "-y",
                "-i",
                plan.video.string(),
                "-filter_complex",
                g,
                "-map",
                "[v]",
                "-map",
                "[aout]",
                "-colorspace",
                "bt709",
                "-color_primaries",
                "bt709",
                "-color_trc",
                "bt709",
                "-c:v",
                "libx264",
                "-preset",
                "medium",
                "-b:v",
                std::to_string(export_bitrate(plan.out.width, plan.out.height, plan.fps)),
                "-c:a",
                "aac",
                "-b:a",
                "192k",
                "-movflags",
                "+faststart",
                plan.output.string()};
    cmd.err = platform::Stdio::Pipe;
    auto p = TRY(platform::Process::start(cmd));
    auto err = platform::drain(std::move(p.errors));
    int code = TRY(p.wait());
    std::string text = err.get();
    if (code != 0) return fail("peer failed: " + text);
    return {};
}

}  // namespace

// The loop stops one argument early, so a trailing --seconds with no value is ignored. atof gives
// 0 for text that is not a number.
int main(int argc, char** argv) {
    double duration = 30;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--seconds") == 0) duration = std::atof(argv[++i]);
    const fs::path ffmpeg = testing::system_ffmpeg();
    testing::TempDir dir;
    const fs::path take = dir.path() / "take";
    fs::create_directory(take);

    // A 2560 x 1440 recording at 60 fps with moving content and a tone, as the recorder would write.
    std::printf("making a %g s 2560x1440 60 fps recording...\n", duration);
    std::fflush(stdout);
    // A lavfi test pattern and a 440 Hz tone, both lasting the requested duration, are encoded
    // into the take folder as screen.mov.
    auto made = testing::run(ffmpeg, {"-v",
                                      "error",
                                      "-y",
                                      "-f",
                                      "lavfi",
                                      "-i",
                                      "testsrc2=s=2560x1440:r=60:d=" + n(duration),
                                      "-f",
                                      "lavfi",
                                      "-i",
                                      "sine=frequency=440:sample_rate=48000:d=" + n(duration),
                                      "-c:v",
                                      "libx264",
                                      "-preset",
                                      "ultrafast",
                                      "-pix_fmt",
                                      "yuv420p",
                                      "-c:a",
                                      "aac",
                                      (take / "screen.mov").string()});
    if (!made) return std::fprintf(stderr, "%s\n", made.error().text().c_str()), 1;

    Project p;
    p.duration = duration;
    p.width = 2560;
    p.height = 1440;
    // Zoom times are fractions of the duration: with 30 s they run from 4.5 to 9 s and from 16.5
    // to 21 s.
    p.zooms = {{duration * 0.15, duration * 0.3, 1.8f, 0.3f, 0.4f},
               {duration * 0.55, duration * 0.7, 2.0f, 0.7f, 0.6f}};
    p.blanks = BlankParams{};
    // A single cut two seconds long starting at a third of the take, 10 to 12 s for 30 s.
    p.cuts = {{duration / 3, duration / 3 + 2, false}};
    check(p.save(take / "project.json"), "saving the project");
    EventLog events;
    // Pointer samples at 60 Hz, inclusive of both ends, so 30 s gives 1801 samples. They trace a
    // circle of radius 0.3 around the centre, once every 2π seconds.
    for (int i = 0; i <= int(duration * 60); ++i) {
        const double t = i / 60.0;
        events.cursor.push_back({t, float(0.5 + 0.3 * std::cos(t)), float(0.5 + 0.3 * std::sin(t))});
    }
    testing::write_file(take / "events.json", events.to_json());

    // The plan our export makes, for the two references.
    const Scene scene = Scene::make(p, events);
    ExportPlan plan;
    plan.video = take / "screen.mov";
    plan.fps = 60;
    plan.out = output_size(p, 1920);
    // The layout at time 0 gives the decode size and is the only layout the peer uses, so the peer
    // places the content the same way for the whole take.
    const FrameLayout first = scene.layout(0, plan.out.width, plan.out.height);
    plan.decode = decode_size(p, first);
    plan.kept = p.kept_segments();
    plan.trim_sound = true;

    std::printf("output %ux%u, decode %ux%u, %zu kept segments\n", plan.out.width, plan.out.height, plan.decode.width,
                plan.decode.height, plan.kept.size());
    std::fflush(stdout);

    plan.output = dir.path() / "floor.mp4";
    auto start = Clock::now();
    check(run_floor(ffmpeg, plan), "floor");
    const double floor = seconds_since(start);
    std::printf("floor (decode -> pipe -> encode): %.2f s\n", floor);
    std::fflush(stdout);

    ExportProgress progress;
    std::atomic<bool> cancel = false;
    start = Clock::now();
    // export_take reads the project, events and recording written above. progress.done counts the
    // frames it wrote, and the cancel flag is never set.
    auto ours = export_take(take, dir.path() / "ours.mp4", 1920, 60, progress, cancel);
    const double ours_time = seconds_since(start);
    if (!ours) return std::fprintf(stderr, "export: %s\n", failure_text(ours.error()).c_str()), 1;
    std::printf("export_take: %.2f s (%llu frames, %.2f fps)\n", ours_time, (unsigned long long)progress.done.load(),
                double(progress.done.load()) / ours_time);
    std::fflush(stdout);

    plan.output = dir.path() / "peer.mp4";
    start = Clock::now();
    check(run_peer(ffmpeg, plan, first, duration), "peer");
    const double peer = seconds_since(start);
    std::printf("peer (one ffmpeg filter graph): %.2f s\n", peer);

    // The three did the same amount of work: count the frames each wrote.
    for (const char* name : {"floor.mp4", "ours.mp4", "peer.mp4"}) {
        // ffprobe counts the packets of the first video stream. The trailing newline and comma are
        // stripped, and "?" is shown when the run fails.
        auto frames = testing::run(testing::system_ffprobe(),
                                   {"-v", "error", "-select_streams", "v:0", "-count_packets", "-show_entries",
                                    "stream=nb_read_packets", "-of", "csv=p=0", (dir.path() / name).string()});
        std::string count = frames ? *frames : "?";
        while (!count.empty() && (count.back() == '\n' || count.back() == ',')) count.pop_back();
        std::printf("%s: %s frames\n", name, count.c_str());
    }
    // Each ratio is the export time divided by a reference time, so a value below 1 means the
    // export was faster than that reference.
    std::printf("\nexport / floor = %.3f (goal <= 1.05)\nexport / peer  = %.3f (goal <= 1.0)\n", ours_time / floor,
                ours_time / peer);
    return 0;
}
