#include "export/export.h"

#include <cmath>
#include <cstring>
#include <map>
#include <sstream>
#include <optional>
#include <functional>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/events.h"
#include "core/project.h"
#include "export/analysis.h"
#include "testing/https_server.h"
#include "testing/media.h"
#include "export/tools.h"
#include "platform/process.h"

namespace fs = std::filesystem;

namespace pellumo {
namespace {

// ---- The pieces, checked against fixed texts and numbers.

TEST(AudioFilterGraph, TrimsFadesAndJoinsTheKeptStretches) {
    const Span kept[] = {{0, 1}, {3, 10}};
    EXPECT_EQ(audio_filter_graph(kept),
              "[1:a]aresample=async=1:first_pts=0,asplit=2[s0][s1];"
              "[s0]atrim=start=0.000000:end=1.000000,asetpts=PTS-STARTPTS,afade=t=in:d=0.010000,"
              "afade=t=out:st=0.990000:d=0.010000[a0];"
              "[s1]atrim=start=3.000000:end=10.000000,asetpts=PTS-STARTPTS,afade=t=in:d=0.010000,"
              "afade=t=out:st=6.990000:d=0.010000[a1];[a0][a1]concat=n=2:v=0:a=1[aout]");
    const Span short_one[] = {{2, 2.015}};
    EXPECT_EQ(audio_filter_graph(short_one),
              "[1:a]aresample=async=1:first_pts=0,asplit=1[s0];"
              "[s0]atrim=start=2.000000:end=2.015000,asetpts=PTS-STARTPTS,afade=t=in:d=0.007500,"
              "afade=t=out:st=0.007500:d=0.007500[a0];[a0]concat=n=1:v=0:a=1[aout]");
}

TEST(ExportBitrate, IsATenthOfThePixelRateWithAFloor) {
    struct Case {
        std::uint32_t w, h, fps;
        std::uint64_t bits;
    } cases[] = {
        {1920, 1080, 60, 12441600}, {1920, 1080, 30, 6220800}, {640, 360, 30, 2000000},
        {3840, 2160, 60, 49766400}, {2, 2, 1, 2000000},
    };
    for (auto c : cases) EXPECT_EQ(export_bitrate(c.w, c.h, c.fps), c.bits) << c.w << "x" << c.h << "@" << c.fps;
}

Project project_of(std::uint32_t width, std::uint32_t height, double duration) {
    Project p;
    p.width = width;
    p.height = height;
    p.duration = duration;
    return p;
}

TEST(DecodeSize, FollowsTheContentAtTheStrongestZoom) {
    Project p = project_of(2560, 1440, 10);
    const auto first = [&] { return Scene::make(p, {}).layout(0, 1920, 1080); };
    EXPECT_EQ(output_size(p, 1920), (OutputSize{1920, 1080}));
    EXPECT_EQ(decode_size(p, first()), (OutputSize{1690, 950}));  // 1689.6 -> 1690; 950.625 -> 951 -> 950
    p.zooms = {{1, 2, 1.5f, 0.5f, 0.5f}, {3, 4, 2.0f, 0.5f, 0.5f}, {5, 6, NAN, 0.5f, 0.5f}};
    EXPECT_EQ(decode_size(p, first()), (OutputSize{2560, 1440}));  // never above the recording
    p.zooms = {{1, 2, 1.2f, 0.5f, 0.5f}};
    EXPECT_EQ(decode_size(p, first()), (OutputSize{2028, 1140}));  // ceil(2027.52); 1140.75 -> 1141 -> 1140
}

TEST(ExportArguments, AreTheFixedLists) {
    ExportPlan plan{.video = "/t/screen.mov",
                    .output = "/out/take.mp4",
                    .fps = 60,
                    .out = {1920, 1080},
                    .decode = {1690, 950},
                    .kept = {{0, 1}, {3, 10}}};
    EXPECT_EQ(decoder_args(plan),
              (std::vector<std::string>{"-v", "error", "-nostdin", "-copyts", "-i", "/t/screen.mov", "-map", "0:v:0",
                                        "-vf", "fps=60:start_time=0,scale=1690:950:flags=bicubic", "-f", "rawvideo",
                                        "-pix_fmt", "rgba", "-"}));
    plan.color_matrix = "bt709";  // the preview's reading of the recording, which the export shares
    EXPECT_EQ(decoder_args(plan)[9], "fps=60:start_time=0,scale=1690:950:flags=bicubic:in_color_matrix=bt709");
    // A size estimate's sample: only its stretch is read, and frame n shows the recording at 2.5 + n / fps.
    ExportPlan sample = plan;
    sample.decode_from = 2.5;
    sample.decode_for = 1.25;
    const auto args = decoder_args(sample);
    EXPECT_EQ(std::vector<std::string>(args.begin() + 4, args.begin() + 8),
              (std::vector<std::string>{"-ss", "2.500000", "-t", "1.250000"}));
    EXPECT_EQ(args[13], "fps=60:start_time=2.500000,scale=1690:950:flags=bicubic:in_color_matrix=bt709");
    const std::vector<std::string> head{"-v",        "error", "-y", "-f", "rawvideo", "-pix_fmt", "rgba",         "-s",
                                        "1920x1080", "-r",    "60", "-i", "-",        "-i",       "/t/screen.mov"};
    const std::vector<std::string> tail{"-vf",
                                        "scale=out_color_matrix=bt709:out_range=tv",
                                        "-pix_fmt",
                                        "yuv420p",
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
                                        "-level:v",
                                        "4.2",
                                        "-b:v",
                                        "12441600",
                                        "-c:a",
                                        "aac",
                                        "-b:a",
                                        "192k",
                                        "-movflags",
                                        "+faststart",
                                        "/out/take.mp4"};
    auto with = [&](std::vector<std::string> mapping) {
        auto all = head;
        all.insert(all.end(), mapping.begin(), mapping.end());
        all.insert(all.end(), tail.begin(), tail.end());
        return all;
    };
    EXPECT_EQ(encoder_args(plan), with({"-map", "0:v:0", "-map", "1:a:0?", "-t", "8.000000"}));
    plan.trim_sound = true;
    EXPECT_EQ(encoder_args(plan),
              with({"-filter_complex", audio_filter_graph(plan.kept), "-map", "0:v:0", "-map", "[aout]"}));
}

TEST(ExportProgress, FractionIsClampedAndZeroWhileUnknown) {
    struct Case {
        std::uint64_t done, total;
        float fraction;
    } cases[] = {
        {0, 0, 0}, {5, 0, 0}, {0, 480, 0}, {240, 480, 0.5f}, {481, 480, 1}, {1000, 1000, 1},
    };
    for (auto c : cases) {
        ExportProgress p;
        p.done = c.done;
        p.total = c.total;
        EXPECT_EQ(p.fraction(), c.fraction) << c.done << "/" << c.total;
    }
}

// ---- Whole exports with the real ffmpeg, on small takes.

struct Probe {
    std::map<std::string, std::string> video, audio, format;
    bool has_audio = false;
};

Probe probe(const fs::path& file) {
    Probe p;
    auto section = [&](const char* stream, std::map<std::string, std::string>& into) {
        std::vector<std::string> args{"-v", "error"};
        if (*stream) args.insert(args.end(), {"-select_streams", stream});
        args.insert(args.end(), {"-show_entries",
                                 *stream ? "stream=codec_name,width,height,r_frame_rate,pix_fmt,color_space,"
                                           "color_primaries,color_transfer,bit_rate,duration,nb_frames"
                                         : "format=duration",
                                 "-of", "default=nw=1", file.string()});
        auto out = testing::run(testing::system_ffprobe(), args).value();
        std::size_t at = 0;
        while (at < out.size()) {
            auto nl = out.find('\n', at);
            auto line = out.substr(at, nl - at);
            if (auto eq = line.find('='); eq != std::string::npos) into[line.substr(0, eq)] = line.substr(eq + 1);
            at = nl == std::string::npos ? out.size() : nl + 1;
        }
    };
    section("v:0", p.video);
    section("a:0", p.audio);
    section("", p.format);
    p.has_audio = !p.audio.empty();
    return p;
}

// The order of the file's top-level boxes.
std::vector<std::string> top_level_boxes(const fs::path& file) {
    const std::string data = testing::read_file(file);
    std::vector<std::string> boxes;
    for (std::size_t at = 0; at + 8 <= data.size();) {
        std::uint64_t size = 0;
        for (int i = 0; i < 4; ++i) size = size << 8 | std::uint8_t(data[at + i]);
        boxes.push_back(data.substr(at + 4, 4));
        if (size == 1) {
            size = 0;
            for (int i = 0; i < 8; ++i) size = size << 8 | std::uint8_t(data[at + 8 + i]);
        }
        if (size < 8) break;
        at += size;
    }
    return boxes;
}

struct Rgb {
    int r, g, b;
};

// Decoded output frames as RGB, scaled to w x h.
struct Frames {
    unsigned w = 0, h = 0;
    std::string bytes;
    std::size_t count() const { return bytes.size() / (std::size_t(w) * h * 3); }
    Rgb at(std::size_t frame, unsigned x, unsigned y) const {
        const auto* p =
            reinterpret_cast<const std::uint8_t*>(bytes.data()) + (frame * h * w + std::size_t(y) * w + x) * 3;
        return {p[0], p[1], p[2]};
    }
};

Frames decode(const fs::path& file, unsigned w, unsigned h, double from = -1) {
    std::vector<std::string> args{"-v", "error"};
    if (from >= 0) args.insert(args.end(), {"-ss", std::to_string(from)});
    args.insert(args.end(), {"-i", file.string()});
    if (from >= 0) args.insert(args.end(), {"-frames:v", "1"});
    args.insert(args.end(), {"-vf", "scale=" + std::to_string(w) + ":" + std::to_string(h), "-f", "rawvideo",
                             "-pix_fmt", "rgb24", "-"});
    return {w, h, testing::run(testing::system_ffmpeg(), args).value()};
}

std::vector<float> sound_of(const fs::path& file) {
    auto pcm = testing::run(testing::system_ffmpeg(), {"-v", "error", "-i", file.string(), "-map", "0:a:0", "-ac", "1",
                                                       "-ar", "16000", "-f", "f32le", "-"})
                   .value();
    return sound_levels(std::as_bytes(std::span(pcm.data(), pcm.size())));
}

MATCHER_P2(IsNear, expected, tolerance, "") {
    return std::abs(arg.r - expected.r) <= tolerance && std::abs(arg.g - expected.g) <= tolerance &&
           std::abs(arg.b - expected.b) <= tolerance;
}
void PrintTo(const Rgb& c, std::ostream* os) { *os << "(" << c.r << ", " << c.g << ", " << c.b << ")"; }

constexpr Rgb kGreen{0, 255, 0}, kBlue{0, 0, 255}, kRed{255, 0, 0}, kYellow{255, 255, 0}, kBlack{0, 0, 0};

class Export : public ::testing::Test {
protected:
    void SetUp() override {
        testing::clear_data_home();
        folder = dir.path() / "2025-03-07 14.05.09";
        fs::create_directory(folder);
        output = dir.path() / "2025-03-07 14.05.09.mp4";
    }

    // The look that makes pixels easy to tell apart: a plain green background, square corners, no
    // shadow, a large pointer. A 320 x 180 take exported at a long side of 640 puts the content at
    // (64, 36) with a size of 512 x 288.
    Project plain_project(double duration) {
        Project p = project_of(320, 180, duration);
        p.style.background = Color{"#00ff00"};
        p.style.padding = 0.1f;
        p.style.radius = 0;
        p.style.shadow = false;
        p.style.cursor_scale = 8;
        return p;
    }
    void save(const Project& p) { ASSERT_TRUE(p.save(folder / "project.json")); }
    void make_screen(testing::ScreenSpec spec) {
        auto made = testing::make_screen(folder / "screen.mov", spec);
        ASSERT_TRUE(made) << made.error().text();
    }
    ExportResult run(std::uint32_t long_side = 640, std::uint32_t fps = 30) {
        return export_take(folder, output, long_side, fps, progress, cancel);
    }
    // The names in the folder that holds the take and its export: an export under way or given up
    // leaves nothing of its own there.
    std::vector<std::string> beside_take() {
        std::vector<std::string> names;
        for (auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // A stand-in for ffmpeg, first on PATH: `script` runs with the arguments as given and ends by
    // handing over to the real ffmpeg unless it ends otherwise. The export's three uses of ffmpeg
    // tell themselves apart by "-hide_banner" (the listing), "-copyts" (the decoder) and
    // "libx264" (the encoder).
    void fake_ffmpeg(const std::string& script) {
        const fs::path bin = dir.path() / "fake-bin";
        fs::create_directories(bin);
        testing::write_file(bin / "ffmpeg",
                            "#!/bin/sh\n" + script + "\nexec '" + testing::system_ffmpeg().string() + "' \"$@\"\n");
        fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
        const char* path = std::getenv("PATH");
        fake_path.emplace("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
    }
    std::string take_listing() {
        std::string all;
        for (auto& e : fs::directory_iterator(folder))
            all += e.path().filename().string() + ":" + std::to_string(fs::file_size(e)) + " ";
        return all;
    }

    testing::TempDir dir;
    fs::path folder, output;
    ExportProgress progress;
    std::atomic<bool> cancel = false;
    std::optional<testing::ScopedEnv> fake_path;
};

TEST_F(Export, WritesAFinishedMp4) {
    make_screen({.seconds = 3, .gap_start = 9, .gap_end = 9, .noise = true});
    Project p = plain_project(3);
    save(p);
    EventLog events;
    events.cursor = {{0, 0.25f, 0.75f}};
    testing::write_file(folder / "events.json", events.to_json());
    const std::string before = take_listing();

    auto r = run();
    ASSERT_TRUE(r) << failure_text(r.error());
    EXPECT_EQ(take_listing(), before);
    EXPECT_FALSE(progress.fetching);
    EXPECT_EQ(progress.total, 90u);
    EXPECT_NEAR(double(progress.done), 90, 1);

    Probe info = probe(output);
    EXPECT_EQ(info.video["codec_name"], "h264");
    EXPECT_EQ(info.video["width"], "640");
    EXPECT_EQ(info.video["height"], "360");
    EXPECT_EQ(info.video["r_frame_rate"], "30/1");
    EXPECT_EQ(info.video["pix_fmt"], "yuv420p");
    EXPECT_EQ(info.video["color_space"], "bt709");
    EXPECT_EQ(info.video["color_primaries"], "bt709");
    EXPECT_EQ(info.video["color_transfer"], "bt709");
    EXPECT_NEAR(std::stod(info.video["duration"]), 3.0, 1.0 / 30);
    ASSERT_TRUE(info.has_audio);
    EXPECT_EQ(info.audio["codec_name"], "aac");
    EXPECT_NEAR(std::stod(info.audio["bit_rate"]), 192000, 192000 * 0.1);
    auto boxes = top_level_boxes(output);
    auto moov = std::find(boxes.begin(), boxes.end(), "moov"), mdat = std::find(boxes.begin(), boxes.end(), "mdat");
    ASSERT_NE(moov, boxes.end());
    ASSERT_NE(mdat, boxes.end());
    EXPECT_LT(moov, mdat) << "the index comes before the media data";

    // One frame at full size: background, content, the source's red middle, the pointer.
    Frames f = decode(output, 640, 360, 1.5);
    ASSERT_EQ(f.count(), 1u);
    EXPECT_THAT(f.at(0, 5, 5), IsNear(kGreen, 40));  // background outside the content
    EXPECT_THAT(f.at(0, 634, 354), IsNear(kGreen, 40));
    EXPECT_THAT(f.at(0, 74, 46), IsNear(kBlue, 40));    // content near its top-left corner
    EXPECT_THAT(f.at(0, 320, 180), IsNear(kRed, 40));   // the middle of the source
    EXPECT_THAT(f.at(0, 60, 180), IsNear(kGreen, 40));  // just left of the content
    // The pointer's reference point is at (192, 252); 1.75 pixels per outline unit, so the outline
    // point (4, 12), well inside its black fill, lands at (199, 273).
    EXPECT_THAT(f.at(0, 199, 273), IsNear(kBlack, 40));
    EXPECT_THAT(f.at(0, 230, 273), IsNear(kBlue, 40));  // beside the pointer
}

// What GStreamer, another player than ffmpeg, makes of a file: its length and picture size, and for a video the
// frames it decodes.
struct Played {
    double seconds = -1;
    unsigned width = 0, height = 0;
    std::string codecs;  // the discoverer's stream lines, "video #1: VP9 audio #2: Opus "
    std::size_t frames = 0;
};

Played play_in_gstreamer(const fs::path& file, bool decode_frames) {
    Played p;
    auto found = testing::run("/usr/bin/gst-discoverer-1.0", {file.string()});
    if (!found) return p;
    std::istringstream lines(*found);
    for (std::string line; std::getline(lines, line);) {
        const auto text = line.substr(std::min(line.find_first_not_of(' '), line.size()));
        unsigned h = 0, m = 0;
        double s = 0;
        if (std::sscanf(text.c_str(), "Duration: %u:%u:%lf", &h, &m, &s) == 3) p.seconds = h * 3600.0 + m * 60 + s;
        std::sscanf(text.c_str(), "Width: %u", &p.width);
        std::sscanf(text.c_str(), "Height: %u", &p.height);
        if (text.starts_with("video #") || text.starts_with("audio #")) p.codecs += text + " ";
    }
    if (!decode_frames || p.width == 0) return p;
    // GStreamer's GIF reader never ends a looping GIF: its frames are counted by ffprobe alone.
    const fs::path raw = file.string() + ".rgb";
    auto decoded = testing::run("/usr/bin/gst-launch-1.0",
                                {"-q", "filesrc", "location=" + file.string(), "!", "decodebin", "!", "videoconvert",
                                 "!", "video/x-raw,format=RGB", "!", "filesink", "location=" + raw.string()});
    if (decoded) p.frames = fs::file_size(raw) / (std::size_t(p.width) * p.height * 3);
    fs::remove(raw);
    return p;
}

std::uint64_t frames_counted(const fs::path& file) {
    auto n = testing::run(testing::system_ffprobe(),
                          {"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                           "stream=nb_read_frames", "-of", "csv=p=0", file.string()});
    return n ? std::stoull(*n) : 0;
}

TEST_F(Export, EveryFormatPlaysWithItsSizeLengthAndFrames) {
    make_screen({.seconds = 2, .gap_start = 9, .gap_end = 9});
    Project p = plain_project(2);
    p.blanks = BlankParams{};
    p.cuts = {{0.5, 1.0, false}};  // the sound is trimmed too: 1.5 s are left
    save(p);
    struct Case {
        ExportOptions options;
        const char* extension;
        OutputSize size;
        std::string video, audio;  // ffprobe's codec names; no audio: ""
        std::string played;        // what GStreamer calls the streams
    } cases[] = {
        {{ExportFormat::Mp4, ExportQuality::Balanced, 640, 30}, ".mp4", {640, 360}, "h264", "aac", "H.264"},
        {{ExportFormat::WebM, ExportQuality::Small, 640, 30}, ".webm", {640, 360}, "vp9", "opus", "VP9"},
        {{ExportFormat::Gif, ExportQuality::Balanced, 480, 15}, ".gif", {480, 270}, "gif", "", "image/gst-libav-gif"},
        {{ExportFormat::Gif, ExportQuality::Best, 480, 10}, ".gif", {480, 270}, "gif", "", "image/gst-libav-gif"},
    };
    for (const auto& c : cases) {
        const std::string what = std::string(format_name(c.options.format)) + " at " + std::to_string(c.options.fps);
        output = dir.path() / (folder.filename().string() + c.extension);
        ExportProgress seen;
        auto r = export_take(folder, output, c.options, seen, cancel);
        ASSERT_TRUE(r) << what << ": " << failure_text(r.error());
        const std::uint64_t frames = std::uint64_t(std::ceil(1.5 * c.options.fps));
        EXPECT_EQ(seen.total, frames) << what;
        EXPECT_EQ(seen.done, frames) << what;
        const double frame = 1.0 / c.options.fps;

        Probe info = probe(output);
        EXPECT_EQ(info.video["codec_name"], c.video) << what;
        EXPECT_EQ(info.video["width"], std::to_string(c.size.width)) << what;
        EXPECT_EQ(info.video["height"], std::to_string(c.size.height)) << what;
        EXPECT_EQ(info.audio["codec_name"], c.audio) << what;
        EXPECT_NEAR(std::stod(info.format["duration"]), 1.5, frame + 0.05) << what;
        EXPECT_EQ(frames_counted(output), frames) << what;

        const Played played = play_in_gstreamer(output, c.options.format != ExportFormat::Gif);
        EXPECT_NE(played.codecs.find("video #1: " + c.played), std::string::npos) << what << ": " << played.codecs;
        EXPECT_EQ(played.codecs.find("audio #") != std::string::npos, has_sound(c.options.format))
            << what << ": " << played.codecs;
        EXPECT_EQ(played.width, c.size.width) << what;
        EXPECT_EQ(played.height, c.size.height) << what;
        EXPECT_NEAR(played.seconds, 1.5, frame + 0.05) << what;
        if (c.options.format != ExportFormat::Gif) {
            EXPECT_EQ(played.frames, frames) << what;
        }
    }
}

// A GIF has at most 256 colours; the flat colours of a take come out as they were drawn.
TEST_F(Export, AGifKeepsFlatColours) {
    make_screen({.seconds = 1, .sound = false});
    save(plain_project(1));
    output = dir.path() / "take.gif";
    auto r = export_take(folder, output, {ExportFormat::Gif, ExportQuality::Small, 480, 10}, progress, cancel);
    ASSERT_TRUE(r) << failure_text(r.error());
    // At 480 x 270 the content lies at (48, 27) with a size of 384 x 216.
    Frames f = decode(output, 480, 270);
    ASSERT_EQ(f.count(), 10u);
    for (std::size_t frame : {std::size_t(0), std::size_t(9)}) {
        EXPECT_THAT(f.at(frame, 5, 5), IsNear(kGreen, 6)) << frame;
        EXPECT_THAT(f.at(frame, 470, 260), IsNear(kGreen, 6)) << frame;
        EXPECT_THAT(f.at(frame, 56, 35), IsNear(kBlue, 6)) << frame;
        EXPECT_THAT(f.at(frame, 240, 135), IsNear(kRed, 6)) << frame;
    }
}

TEST(SamplePieces, TakeStretchesOfTheOutputFromTimeZero) {
    // 0-4 s at rate 1, then 6-14 s at twice the speed: 8 s of output.
    const std::vector<Piece> pieces{{0, 4, 0, 1}, {6, 14, 4, 2}};
    EXPECT_EQ(sample_pieces(pieces, 3, 2), (std::vector<Piece>{{3, 4, 0, 1}, {6, 8, 1, 2}}));
    EXPECT_EQ(sample_pieces(pieces, 0, 20), pieces);
    EXPECT_TRUE(sample_pieces({}, 0, 3).empty());
    // 0.6 s from the middle of each fifth; a short output whole.
    const std::vector<std::vector<Piece>> expected{{{0.5, 1.1, 0, 1}},
                                                   {{2.1, 2.7, 0, 1}},
                                                   {{3.7, 4, 0, 1}, {6, 6.6, 0.3, 2}},
                                                   {{8.6, 9.8, 0, 2}},
                                                   {{11.8, 13, 0, 2}}};
    const auto samples = estimate_samples(pieces);
    ASSERT_EQ(samples.size(), expected.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        ASSERT_EQ(samples[i].size(), expected[i].size()) << i;
        for (std::size_t j = 0; j < samples[i].size(); ++j) {
            EXPECT_NEAR(samples[i][j].start, expected[i][j].start, 1e-9) << i;
            EXPECT_NEAR(samples[i][j].end, expected[i][j].end, 1e-9) << i;
            EXPECT_NEAR(samples[i][j].out, expected[i][j].out, 1e-9) << i;
            EXPECT_EQ(samples[i][j].rate, expected[i][j].rate) << i;
        }
    }
    const std::vector<Piece> short_one{{0, 2.5, 0, 1}};
    EXPECT_EQ(estimate_samples(short_one), std::vector<std::vector<Piece>>{short_one});
}

// The size shown before exporting comes from short stretches encoded from all over the output: on takes with movement (zooms,
// a colour change) and sound of every kind it is within a factor of 1.5 of the file written.
TEST_F(Export, TheSizeEstimateIsNearTheWrittenFile) {
    make_screen({.seconds = 9, .gap_start = 6, .gap_end = 7, .marked_start = 2, .marked_end = 5});
    Project p = plain_project(9);
    p.zooms = {{1, 3, 2.0f, 0.3f, 0.4f}, {5.5, 8, 1.6f, 0.7f, 0.6f}};
    p.blanks = BlankParams{};
    p.cuts = {{6.2, 6.8, false}};
    save(p);
    const ExportOptions cases[] = {
        {ExportFormat::Mp4, ExportQuality::Balanced, 640, 30}, {ExportFormat::Mp4, ExportQuality::Small, 640, 30},
        {ExportFormat::Mp4, ExportQuality::Best, 640, 30},     {ExportFormat::WebM, ExportQuality::Balanced, 640, 30},
        {ExportFormat::Gif, ExportQuality::Balanced, 480, 15},
        // Samples that start between the recording's pictures (30 a second, the export's grid 60).
        {ExportFormat::Mp4, ExportQuality::Balanced, 640, 60},
    };
    // Temporary files of this test's own: other tests estimate at the same time.
    testing::TempDir scratch;
    testing::ScopedEnv tmpdir("TMPDIR", scratch.path().string());
    for (const auto& options : cases) {
        const std::string what =
            std::string(format_name(options.format)) + " " + std::string(quality_name(options.quality));
        auto estimate = estimate_export(folder, options, cancel);
        ASSERT_TRUE(estimate) << what << ": " << estimate.error().text();
        output = dir.path() / ("take." + std::string(format_name(options.format)));
        auto r = export_take(folder, output, options, progress, cancel);
        ASSERT_TRUE(r) << what << ": " << failure_text(r.error());
        const double written = double(fs::file_size(output)), ratio = double(estimate->bytes) / written;
        EXPECT_GT(ratio, 1 / 1.5) << what << ": " << estimate->bytes << " estimated, " << written << " written";
        EXPECT_LT(ratio, 1.5) << what << ": " << estimate->bytes << " estimated, " << written << " written";
        std::printf("%s: %llu estimated, %.0f written (%.2f)\n", what.c_str(),
                    static_cast<unsigned long long>(estimate->bytes), written, ratio);
        EXPECT_EQ(estimate->size, (OutputSize{options.size, options.size * 9 / 16})) << what;
    }
    // The estimate leaves nothing behind, beside the take or among the temporary files.
    EXPECT_EQ(beside_take().size(), 4u);
    EXPECT_TRUE(fs::is_empty(scratch.path()));
}

// A take `pellumo record` made (5 s of a 320 x 200 screen changing colour, with a microphone), as users have
// them: its length falls between two of the export's frames, and the estimate's stretches between the recorder's
// pictures. The export keeps its last frame and the estimate has every sample's frames.
TEST_F(Export, TheSizeIsEstimatedFromTheRecordersOwnFile) {
    for (const auto& file : fs::directory_iterator("testdata/recorded-take"))
        fs::copy_file(file.path(), folder / file.path().filename());
    testing::TempDir scratch;
    testing::ScopedEnv tmpdir("TMPDIR", scratch.path().string());
    const ExportOptions options{ExportFormat::Mp4, ExportQuality::Balanced, 640, 60};
    auto estimate = estimate_export(folder, options, cancel);
    ASSERT_TRUE(estimate) << estimate.error().text();
    auto r = export_take(folder, output, options, progress, cancel);
    ASSERT_TRUE(r) << failure_text(r.error());
    // A flat screen changing colour costs little between its changes: the samples' starts weigh more here than
    // on the other takes (the ratio is printed), but the estimate is there and of the file's size.
    const double ratio = double(estimate->bytes) / double(fs::file_size(output));
    std::printf("%llu estimated, %llu written (%.2f)\n", static_cast<unsigned long long>(estimate->bytes),
                static_cast<unsigned long long>(fs::file_size(output)), ratio);
    EXPECT_GT(ratio, 1 / 2.0);
    EXPECT_LT(ratio, 2.0);
}

TEST_F(Export, AZoomOfScaleTwoShowsTheSourcesMiddle) {
    make_screen({.seconds = 3, .sound = false});
    Project p = plain_project(3);
    p.zooms = {{0, 3, 2.0f, 0.5f, 0.5f}};
    save(p);
    auto r = run();
    ASSERT_TRUE(r) << failure_text(r.error());
    EXPECT_FALSE(probe(output).has_audio);
    Frames f = decode(output, 640, 360, 1.5);
    // The red box over the source's middle half now fills the content rectangle to its corners.
    for (auto [x, y] : {std::pair{70u, 42u}, {570u, 42u}, {70u, 318u}, {570u, 318u}, {320u, 180u}})
        EXPECT_THAT(f.at(0, x, y), IsNear(kRed, 40)) << x << "," << y;
    EXPECT_THAT(f.at(0, 5, 5), IsNear(kGreen, 40));
}

// An untagged HD recording is read as BT.709, as the preview's media framework reads it; a tagged one by its tag.
// Saturated green (0, 254, 0) turned into YUV by BT.601 thus reads (0, 212, 0) untagged and keeps its colour tagged.
TEST_F(Export, ReadsTheRecordingWithThePreviewsColourRule) {
    struct Case {
        std::vector<std::string> tags;
        int green;
    } cases[] = {
        {{}, 212},
        {{"-colorspace", "smpte170m", "-color_primaries", "smpte170m", "-color_trc", "smpte170m"}, 252},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{
            "-v",   "error",   "-y",  "-f", "lavfi",    "-i",     "color=c=0x00fe00:s=1280x720:d=0.5:r=30",
            "-c:v", "libx264", "-qp", "0",  "-pix_fmt", "yuv420p"};
        args.insert(args.end(), c.tags.begin(), c.tags.end());
        args.insert(args.end(), {"-f", "mp4", (folder / "screen.mov").string()});
        ASSERT_TRUE(testing::run(testing::system_ffmpeg(), args));
        Project p = plain_project(0.5);
        p.width = 1280;
        p.height = 720;
        p.style.background = Color{"#000000"};
        save(p);
        auto r = run();
        ASSERT_TRUE(r) << failure_text(r.error());
        const std::string rgb =
            testing::run(testing::system_ffmpeg(),
                         {"-v", "error", "-i", output.string(), "-frames:v", "1", "-vf",
                          "scale=in_color_matrix=bt709:in_range=tv", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"})
                .value();
        const auto* middle = reinterpret_cast<const std::uint8_t*>(rgb.data()) + (180 * 640 + 320) * 3;
        EXPECT_THAT((Rgb{middle[0], middle[1], middle[2]}), IsNear((Rgb{0, c.green, 0}), 4)) << c.tags.size();
    }
}

TEST_F(Export, CutsLeaveTheStretchOutOfPictureAndSound) {
    // The silent second from 1 to 2 s is also the only one whose picture is yellow.
    make_screen({.seconds = 3, .gap_start = 1, .gap_end = 2, .marked_start = 1, .marked_end = 2});
    Project p = plain_project(3);
    p.blanks = BlankParams{};
    p.cuts = {{1, 2, false}};
    save(p);
    auto r = run();
    ASSERT_TRUE(r) << failure_text(r.error());
    EXPECT_EQ(progress.total, 60u);

    Probe info = probe(output);
    EXPECT_NEAR(std::stod(info.video["duration"]), 2.0, 1.0 / 30);
    ASSERT_TRUE(info.has_audio);
    EXPECT_NEAR(std::stod(info.audio["duration"]), 2.0, 0.05);

    Frames frames = decode(output, 64, 36);
    EXPECT_NEAR(double(frames.count()), 60, 1);
    for (std::size_t i = 0; i < frames.count(); ++i)
        EXPECT_THAT(frames.at(i, 15, 10), IsNear(kBlue, 60)) << "frame " << i;  // never the yellow stretch

    auto levels = sound_of(output);
    ASSERT_GE(levels.size(), 39u);
    for (std::size_t k = 0; k + 1 < levels.size(); ++k) EXPECT_GT(levels[k], -30.0f) << "window " << k;

    // Without the cut the same take keeps its yellow, silent second (the check above can fail).
    p.blanks.reset();
    save(p);
    ASSERT_TRUE(run());
    Frames all = decode(output, 64, 36);
    EXPECT_THAT(all.at(45, 15, 10), IsNear(kYellow, 60));
    EXPECT_LT(sound_of(output)[30], -90.0f);
}

// The frequency of a tone by its zero crossings, over samples [from, to) of mono sound at `rate`.
double tone_hz(std::span<const float> samples, int rate, std::size_t from, std::size_t to) {
    int crossings = 0;
    for (std::size_t i = from + 1; i < to && i < samples.size(); ++i)
        if ((samples[i - 1] < 0) != (samples[i] < 0)) ++crossings;
    return crossings / 2.0 / (double(to - from) / rate);
}

TEST_F(Export, SpeedsShortenPictureAndSoundAlikeAndKeepThePitch) {
    // 6 s of a 440 Hz tone, yellow from 4 to 5 s. Kept: 0-1 s as it is, 2-4 s at 2x (1 s), 4-6 s at 4x (0.5 s).
    make_screen({.seconds = 6, .gap_start = 9, .gap_end = 9, .marked_start = 4, .marked_end = 5});
    struct Case {
        bool mute_fast;
        bool fast_heard;
    } cases[] = {{true, false}, {false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mute_fast ? "muted above 2x" : "sped up above 2x");
        Project p = plain_project(6);
        cut_by_hand(p, 1, 2);
        set_speed(p.speeds, 2, 4, 2, 6);
        set_speed(p.speeds, 4, 6, 4, 6);
        p.mute_fast_sound = c.mute_fast;
        save(p);
        auto r = run();
        ASSERT_TRUE(r) << failure_text(r.error());
        EXPECT_EQ(progress.total, 75u);
        EXPECT_EQ(progress.done, 75u);

        Probe info = probe(output);
        const double picture = std::stod(info.video["duration"]);
        EXPECT_NEAR(picture, 2.5, 1.0 / 30);
        ASSERT_TRUE(info.has_audio);
        // The sound lasts as long as the picture, within a frame (and the encoder's priming).
        EXPECT_NEAR(std::stod(info.audio["duration"]), picture, 1.0 / 30 + 2048.0 / 48000);

        // Every second frame of the 2x stretch (all blue), then every fourth of the 4x one: yellow, then blue.
        Frames frames = decode(output, 64, 36);
        EXPECT_EQ(frames.count(), 75u);
        for (std::size_t i = 0; i < 60 && i < frames.count(); ++i)
            EXPECT_THAT(frames.at(i, 15, 10), IsNear(kBlue, 60)) << "frame " << i;
        for (std::size_t i = 61; i < 67 && i < frames.count(); ++i)
            EXPECT_THAT(frames.at(i, 15, 10), IsNear(kYellow, 60)) << "frame " << i;
        for (std::size_t i = 69; i < frames.count(); ++i)
            EXPECT_THAT(frames.at(i, 15, 10), IsNear(kBlue, 60)) << "frame " << i;

        const int rate = 16000;
        const std::string pcm =
            testing::run(testing::system_ffmpeg(), {"-v", "error", "-i", output.string(), "-map", "0:a:0", "-ac", "1",
                                                    "-ar", "16000", "-f", "f32le", "-"})
                .value();
        const std::span samples(reinterpret_cast<const float*>(pcm.data()), pcm.size() / sizeof(float));
        // The tone keeps its pitch at 1x and at 2x.
        EXPECT_NEAR(tone_hz(samples, rate, rate * 1 / 10, rate * 9 / 10), 440, 440 * 0.01);
        EXPECT_NEAR(tone_hz(samples, rate, rate * 11 / 10, rate * 19 / 10), 440, 440 * 0.01);
        auto levels = sound_of(output);  // twentieths of a second
        ASSERT_GE(levels.size(), 49u);
        for (std::size_t k = 42; k < 48; ++k) {
            if (c.fast_heard)
                EXPECT_GT(levels[k], -30.0f) << "window " << k;
            else
                EXPECT_LT(levels[k], -90.0f) << "window " << k;
        }
        if (c.fast_heard) {
            EXPECT_NEAR(tone_hz(samples, rate, rate * 21 / 10, rate * 24 / 10), 440, 440 * 0.02);
        }
    }
}

TEST(AudioFilterGraph, SpeedsUpWithItsPitchKeptAndMutesAboveTwice) {
    const std::vector<Piece> pieces = {
        {0, 1, 0, 1}, {1, 3, 1, 1.5}, {3, 7, 2.3333333333333335, 4}, {7, 9, 3.3333333333333335, 8}};
    const std::string muted = audio_filter_graph(pieces, true);
    const std::string heard = audio_filter_graph(pieces, false);
    for (const std::string& g : {muted, heard}) {
        EXPECT_NE(g.find("afade=t=out:st=0.990000:d=0.010000[a0]"), std::string::npos) << g;
        EXPECT_NE(g.find("d=0.010000,atempo=1.500000[a1]"), std::string::npos) << g;
        EXPECT_NE(g.find("[aout]"), std::string::npos) << g;
    }
    EXPECT_NE(muted.find("atempo=2.000000,atempo=2.000000,volume=0[a2]"), std::string::npos) << muted;
    EXPECT_NE(muted.find("atempo=2.000000,atempo=2.000000,atempo=2.000000,volume=0[a3]"), std::string::npos) << muted;
    EXPECT_NE(heard.find("atempo=2.000000,atempo=2.000000[a2]"), std::string::npos) << heard;
    EXPECT_EQ(heard.find("volume"), std::string::npos) << heard;
}

TEST(FramePicker, TakesTheFramesOnTheOutputsClock) {
    // 30 fps; pieces of 1 s at each rate, one after another.
    struct Case {
        double rate;
        int taken;
    } cases[] = {{1, 30}, {1.5, 20}, {2, 15}, {4, 8}, {8, 4}};
    for (auto [rate, taken] : cases) {
        const std::vector<Piece> pieces = {{0, 1, 0, 1}, {1, 2, 1, rate}, {2, 3, 1 + 1 / rate, 1}};
        FramePicker picker(pieces, 30);
        int first = 0, sped = 0, last = 0;
        for (int n = 0; n < 90; ++n) {
            if (!picker.take(n / 30.0)) continue;
            (n < 30 ? first : n < 60 ? sped : last)++;
        }
        EXPECT_EQ(first, 30) << rate;
        EXPECT_NEAR(sped, taken, 1) << rate;
        EXPECT_NEAR(last, 30, 1) << rate;
        EXPECT_NEAR(first + sped + last, (2 + 1 / rate) * 30, 1) << rate;
    }
    const std::vector<Piece> gap = {{0, 1, 0, 1}, {2, 3, 1, 1}};
    FramePicker picker(gap, 30);
    EXPECT_FALSE((picker.take(1.5)));  // in the removed stretch
}

TEST_F(Export, CutsOfARecordingWithoutSoundUseThePlainMapping) {
    make_screen({.seconds = 3, .sound = false});
    Project p = plain_project(3);
    p.blanks = BlankParams{};
    p.cuts = {{0.5, 1.5, false}, {2, 2.5, true}};
    save(p);
    auto r = run();
    ASSERT_TRUE(r) << failure_text(r.error());
    Probe info = probe(output);
    EXPECT_FALSE(info.has_audio);
    EXPECT_NEAR(std::stod(info.video["duration"]), 2.0, 1.0 / 30);
}

TEST_F(Export, EverythingCutGivesNoFramesAndNoFile) {
    make_screen({.seconds = 1});
    Project p = plain_project(1);
    p.blanks = BlankParams{};
    p.cuts = {{-1, 5, false}};
    save(p);
    testing::write_file(output, "an earlier export");
    auto r = run();
    ASSERT_FALSE(r);
    EXPECT_TRUE(failure_text(r.error()).starts_with(
        (folder / "screen.mov").string() +
        ": The video has no frames: the recording is empty, or everything in it is cut."))
        << failure_text(r.error());
    EXPECT_EQ(progress.total, 1u);
    EXPECT_EQ(progress.done, 0u);
    EXPECT_EQ(testing::read_file(output), "an earlier export");
}

TEST_F(Export, CancelStopsAndLeavesTheEarlierExportAsItWas) {
    make_screen({.seconds = 10, .sound = true, .gap_start = 20, .gap_end = 20});
    save(plain_project(10));
    testing::write_file(output, "an earlier export");
    std::thread watcher([&] {
        while (progress.done < 10) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        cancel = true;
    });
    auto r = run();
    watcher.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(std::holds_alternative<Cancelled>(r.error()));
    EXPECT_EQ(failure_text(r.error()), "Export cancelled");
    EXPECT_LT(progress.done, progress.total);
    EXPECT_EQ(testing::read_file(output), "an earlier export");
    EXPECT_EQ(beside_take(), (std::vector<std::string>{folder.filename().string(), output.filename().string()}));
}

// Every format is written under a temporary name and cancelled the same way: the earlier file stays as it was.
TEST_F(Export, EveryFormatCancelsAndKeepsTheEarlierFile) {
    make_screen({.seconds = 10, .sound = true, .gap_start = 20, .gap_end = 20});
    save(plain_project(10));
    for (ExportFormat format : {ExportFormat::WebM, ExportFormat::Gif}) {
        output = dir.path() / (folder.filename().string() + "." + std::string(format_name(format)));
        testing::write_file(output, "an earlier export");
        ExportProgress seen;
        std::atomic<bool> stop = false;
        std::thread watcher([&] {
            while (seen.done < 10) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            stop = true;
        });
        ExportOptions options = default_options(format);
        options.size = size_options(format)[0].size;
        auto r = export_take(folder, output, options, seen, stop);
        watcher.join();
        ASSERT_FALSE(r) << format_name(format);
        EXPECT_TRUE(std::holds_alternative<Cancelled>(r.error())) << failure_text(r.error());
        EXPECT_EQ(testing::read_file(output), "an earlier export");
        EXPECT_EQ(beside_take(), (std::vector<std::string>{folder.filename().string(), output.filename().string()}));
        fs::remove(output);
    }
}

TEST_F(Export, CancelWhileGettingFfmpegIsCancelled) {
    // No ffmpeg anywhere we look, and a feed that sends its archive slowly.
    testing::ScopedEnv path("PATH", dir.path().string());
    if (find_ffmpeg()) GTEST_SKIP() << "an ffmpeg outside PATH is installed";
    testing::HttpsServer server(dir.path());
    testing::ScopedEnv feed("PELLUMO_FFMPEG_FEED", server.base_url());
    testing::ScopedEnv ca("PELLUMO_FFMPEG_FEED_CA", server.ca_file().string());
    // Long enough that the cancel always comes first, however busy the machine.
    const std::string archive(1 << 23, 'z');
    server.route("/checksums.sha256", testing::Response{.body = "0  " + ffmpeg_archive_name() + "\n"});
    server.route("/" + ffmpeg_archive_name(),
                 testing::Response{.body = archive, .piece = 16384, .pause = std::chrono::milliseconds(20)});
    testing::write_file(output, "an earlier export");

    bool saw_fetching = false;
    std::thread watcher([&] {
        while (!(progress.fetching && progress.done > 0)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        saw_fetching = progress.total == 1000;
        cancel = true;
    });
    auto r = run();
    watcher.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(std::holds_alternative<Cancelled>(r.error())) << failure_text(r.error());
    EXPECT_TRUE(saw_fetching);
    EXPECT_FALSE(progress.fetching);
    EXPECT_EQ(progress.total, 0u);  // the download's numbers are gone; no frame is known yet
    EXPECT_EQ(testing::read_file(output), "an earlier export");
    EXPECT_FALSE(fs::exists(tools_folder() / (ffmpeg_archive_name() + ".part")));
}

TEST_F(Export, FailuresLeaveTheEarlierExportAndNameTheirCause) {
    make_screen({.seconds = 1});
    save(plain_project(1));

    // An encoder that cannot write its file.
    output = dir.path() / "no such folder" / "take.mp4";
    auto r = run();
    ASSERT_FALSE(r);
    EXPECT_NE(failure_text(r.error()).find("No such file or directory"), std::string::npos) << failure_text(r.error());
    EXPECT_FALSE(fs::exists(output));

    // An unreadable project; an earlier export stays as it was.
    output = dir.path() / "2025-03-07 14.05.09.mp4";
    testing::write_file(output, "an earlier export");
    testing::write_file(folder / "project.json", "{\"duration\":1.0}");
    r = run();
    ASSERT_FALSE(r);
    EXPECT_TRUE(failure_text(r.error()).starts_with("Reading the project: ")) << failure_text(r.error());
    EXPECT_EQ(testing::read_file(output), "an earlier export");
    EXPECT_EQ(beside_take(), (std::vector<std::string>{folder.filename().string(), output.filename().string()}));

    // A folder in the way of the finished file.
    save(plain_project(1));
    const fs::path in_the_way = dir.path() / "in the way.mp4";
    fs::create_directories(in_the_way / "something");
    output = in_the_way;
    r = run();
    ASSERT_FALSE(r);
    EXPECT_TRUE(failure_text(r.error()).starts_with("Could not save " + in_the_way.string() + ": "))
        << failure_text(r.error());
    EXPECT_TRUE(fs::is_directory(in_the_way / "something"));
    fs::remove_all(in_the_way);
    output = dir.path() / "2025-03-07 14.05.09.mp4";

    // An output inside the take folder is refused before anything is touched.
    const std::string before = take_listing();
    output = folder / "screen.mov";
    r = run();
    ASSERT_FALSE(r);
    EXPECT_EQ(failure_text(r.error()), "The video can't be written inside the take folder");
    EXPECT_EQ(take_listing(), before);
}

// The recording's fault or ffmpeg's own is told as ffmpeg tells it, with the recording's name.
TEST_F(Export, BadRecordingsAndABrokenFfmpegAreNamed) {
    const std::string screen = (folder / "screen.mov").string();
    struct Case {
        std::string name;
        std::function<void()> make;
        std::string starts, holds;
    } cases[] = {
        {"empty", [&] { testing::write_file(folder / "screen.mov", ""); },
         "Reading the recording failed: " + screen + " is empty: ", "moov atom not found"},
        {"not a video", [&] { testing::write_file(folder / "screen.mov", "not a video"); },
         "Reading the recording failed: " + screen + " is not a video file: ",
         "Invalid data found when processing input"},
        {"its index cut off",
         [&] {
             make_screen({.seconds = 1});
             const std::string whole = testing::read_file(folder / "screen.mov");
             testing::write_file(folder / "screen.mov", whole.substr(0, whole.size() / 2));
         },
         "Reading the recording failed: " + screen + " is not a whole video file: its index is missing: ",
         "moov atom not found"},
        {"sound only",
         [&] {
             ASSERT_TRUE(testing::run(
                 testing::system_ffmpeg(),
                 {"-v", "error", "-y", "-f", "lavfi", "-i", "sine=duration=1", "-c:a", "aac", "-f", "mov", screen}));
         },
         "Reading the recording failed: " + screen + " holds no picture: Stream map '0:v:0' matches no streams.", ""},
        {"broken ffmpeg",
         [&] {
             make_screen({.seconds = 1});
             fake_ffmpeg("echo 'ffmpeg: error while loading shared libraries: libx264.so' >&2; exit 1");
         },
         "Reading the recording failed: ffmpeg can't run: a library it needs is missing or does not fit: "
         "ffmpeg: error while loading shared libraries: libx264.so",
         ""},
    };
    for (auto& c : cases) {
        fake_path.reset();
        save(plain_project(1));
        c.make();
        testing::write_file(output, "an earlier export");
        auto r = run();
        ASSERT_FALSE(r) << c.name;
        EXPECT_TRUE(failure_text(r.error()).starts_with(c.starts)) << c.name << ": " << failure_text(r.error());
        EXPECT_NE(failure_text(r.error()).find(c.holds), std::string::npos)
            << c.name << ": " << failure_text(r.error());
        // One line, without ffmpeg's log prefixes.
        EXPECT_EQ(failure_text(r.error()).find_first_of("\n["), std::string::npos)
            << c.name << ": " << failure_text(r.error());
        EXPECT_EQ(testing::read_file(output), "an earlier export") << c.name;
        for (const auto& name : beside_take()) EXPECT_FALSE(name.starts_with(".")) << c.name << ": left " << name;
    }
}

// Cancel ends an ffmpeg that has stopped moving wherever the export waits for it, and the export
// reports the cancel; the child is gone when it returns.
TEST_F(Export, CancelEndsAStalledFfmpeg) {
    make_screen({.seconds = 2});
    const fs::path mark = dir.path() / "stalled";
    const std::string stall = "echo $$ > '" + mark.string() + "'; exec sleep 600";
    struct Case {
        std::string name, script;
        bool cuts = false;
    } cases[] = {
        {"listing", "[ \"$1\" = -hide_banner ] && { " + stall + "; }", true},
        {"decoder", "case \" $* \" in *' -copyts '*) " + stall + ";; esac"},
        {"encoder", "case \" $* \" in *' libx264 '*) " + stall + ";; esac"},
        {"encoder finishing", "case \" $* \" in *' libx264 '*) cat > /dev/null; " + stall + ";; esac"},
    };
    for (auto& c : cases) {
        Project p = plain_project(2);
        if (c.cuts) {
            p.blanks = BlankParams{};
            p.cuts = {{0.5, 1, false}};
        }
        save(p);
        fake_ffmpeg(c.script);
        fs::remove(mark);
        testing::write_file(output, "an earlier export");
        cancel = false;
        pid_t stalled = 0;
        std::thread user([&] {
            while (!fs::exists(mark) || testing::read_file(mark).empty())
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            stalled = std::stoi(testing::read_file(mark));
            cancel = true;
        });
        auto r = run();
        user.join();
        ASSERT_FALSE(r) << c.name;
        EXPECT_TRUE(std::holds_alternative<Cancelled>(r.error())) << c.name << ": " << failure_text(r.error());
        EXPECT_NE(::kill(stalled, 0), 0) << c.name << ": the stalled ffmpeg is still there";
        EXPECT_EQ(testing::read_file(output), "an earlier export") << c.name;
    }
}

// The export is written under a name of its own beside the output and renamed when it is whole,
// so two exports of one take at once (the window's and the command line's) each leave a whole file.
TEST_F(Export, WritesUnderATemporaryNameAndTwoAtOnceLeaveAWholeFile) {
    make_screen({.seconds = 2});
    save(plain_project(2));
    const fs::path log = dir.path() / "encoder output";
    fake_ffmpeg("case \" $* \" in *' libx264 '*) for a; do last=$a; done; echo \"$last\" > '" + log.string() +
                "';; esac");
    ASSERT_TRUE(run());
    const fs::path written = testing::read_file(log).substr(0, testing::read_file(log).size() - 1);
    EXPECT_EQ(written.parent_path(), output.parent_path());
    EXPECT_NE(written, output);
    EXPECT_TRUE(written.filename().string().starts_with(".")) << written;
    EXPECT_EQ(written.extension(), ".mp4");
    EXPECT_FALSE(fs::exists(written));
    fs::remove(log);
    fake_path.reset();

    ExportProgress other_progress;
    ExportResult a, b;
    std::thread first([&] { a = run(); });
    std::thread second([&] { b = export_take(folder, output, 640, 30, other_progress, cancel); });
    first.join();
    second.join();
    ASSERT_TRUE(a) << failure_text(a.error());
    ASSERT_TRUE(b) << failure_text(b.error());
    Probe info = probe(output);
    EXPECT_NEAR(std::stod(info.video["duration"]), 2.0, 1.0 / 30);
    EXPECT_EQ(decode(output, 64, 36).count(), 60u);
    EXPECT_EQ(beside_take(),
              (std::vector<std::string>{folder.filename().string(), output.filename().string(), "fake-bin"}));
}

// A recording whose sound starts before its first picture (as an AAC encoder's priming makes it,
// 21 ms): frame n of the export still shows the picture of n / fps, not the one before it.
TEST_F(Export, ThePictureKeepsItsOwnTimeWhenTheSoundStartsEarlier) {
    // 60 pictures a second; the first is red, the rest blue. The container keeps the sound's
    // negative start as it was written.
    ASSERT_TRUE(
        testing::run(testing::system_ffmpeg(),
                     {"-v",
                      "error",
                      "-y",
                      "-f",
                      "lavfi",
                      "-i",
                      "color=c=blue:s=320x180:r=60:d=1,drawbox=x=0:y=0:w=iw:h=ih:color=red:t=fill:enable='eq(n,0)'",
                      "-itsoffset",
                      "-0.021",
                      "-f",
                      "lavfi",
                      "-i",
                      "sine=duration=1.1",
                      "-c:v",
                      "libx264",
                      "-preset",
                      "ultrafast",
                      "-pix_fmt",
                      "yuv420p",
                      "-c:a",
                      "pcm_s16le",
                      "-avoid_negative_ts",
                      "disabled",
                      "-t",
                      "1",
                      "-f",
                      "matroska",
                      (folder / "screen.mov").string()}));
    save(plain_project(1));
    auto r = run(640, 60);
    ASSERT_TRUE(r) << failure_text(r.error());
    Frames f = decode(output, 64, 36);
    ASSERT_GE(f.count(), 3u);
    EXPECT_THAT(f.at(0, 32, 18), IsNear(kRed, 60));
    EXPECT_THAT(f.at(1, 32, 18), IsNear(kBlue, 60));
    EXPECT_THAT(f.at(2, 32, 18), IsNear(kBlue, 60));
}

TEST_F(Export, FpsZeroBehavesAsOne) {
    make_screen({.seconds = 3, .sound = false});
    save(plain_project(3));
    auto r = run(640, 0);
    ASSERT_TRUE(r) << failure_text(r.error());
    EXPECT_EQ(progress.total, 3u);
    Probe info = probe(output);
    EXPECT_EQ(info.video["r_frame_rate"], "1/1");
    EXPECT_EQ(info.video["nb_frames"], "3");
}

// An ffmpeg that exits 0 without having written what it was given: the export says what is wrong,
// removes what it wrote, and leaves the earlier export as it was. The encoder's own run is done by the
// real ffmpeg and then spoilt, as a broken disk or a broken ffmpeg spoils it.
TEST_F(Export, AnEncoderThatSaysItSucceededIsCheckedFirst) {
    make_screen({.seconds = 2, .gap_start = 9, .gap_end = 9});
    save(plain_project(2));
    const std::string ffmpeg = "'" + testing::system_ffmpeg().string() + "'";
    // Runs the real encoder, then `spoil` on its file "$out".
    auto then = [&](const std::string& spoil) {
        return "case \" $* \" in *' libx264 '*) for out; do :; done; " + ffmpeg + " \"$@\" || exit $?; " + spoil +
               "; exit 0;; esac";
    };
    auto remux = [&](const std::string& options) {
        return then(ffmpeg + " -v error -y -i \"$out\" " + options + " -f mp4 \"$out.x\" && mv \"$out.x\" \"$out\"");
    };
    const std::string not_whole = "ffmpeg finished without an error, but the video it wrote is not whole: ";
    struct Case {
        std::string name, script, error;
    } cases[] = {
        {"exits 0 without output", "case \" $* \" in *' libx264 '*) cat > /dev/null; exit 0;; esac",
         not_whole + "The file is empty"},
        {"sleeps, then exits 0 without output",
         "case \" $* \" in *' libx264 '*) cat > /dev/null; sleep 1; exit 0;; esac", not_whole + "The file is empty"},
        {"truncates", then("truncate -s $(( $(stat -c %s \"$out\") / 2 )) \"$out\""),
         not_whole + "The file is cut short: "},
        {"keeps only its head", then("truncate -s 100 \"$out\""), not_whole + "The file is cut short: "},
        {"writes no MP4 at all", then("echo 'not a video' > \"$out\""),
         not_whole + "The file is not a whole MP4 file: "},
        {"writes another container",
         then(ffmpeg + " -v error -y -i \"$out\" -c copy -f matroska \"$out.x\" && mv \"$out.x\" \"$out\""),
         not_whole + "The file is not an MP4 file"},
        {"writes fewer pictures", remux("-c copy -frames:v 20"),
         not_whole + "The file holds 20 pictures where 60 were sent"},
        {"drops the sound", remux("-c copy -an"), not_whole + "The file has no sound, though the recording has"},
        {"cuts the sound short", remux("-c:v copy -af atrim=0:1 -c:a aac"), not_whole + "The file's sound lasts 1.0"},
        {"sleeps, then does its work", "case \" $* \" in *' libx264 '*) sleep 1;; esac", ""},
    };
    for (const auto& c : cases) {
        fake_ffmpeg(c.script);
        testing::write_file(output, "an earlier export");
        auto r = run();
        fake_path.reset();
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.name << ": " << failure_text(r.error());
            EXPECT_EQ(decode(output, 64, 36).count(), 60u) << c.name;
            EXPECT_EQ(beside_take(),
                      (std::vector<std::string>{folder.filename().string(), output.filename().string(), "fake-bin"}))
                << c.name;
            continue;
        }
        ASSERT_FALSE(r) << c.name;
        EXPECT_TRUE(failure_text(r.error()).starts_with(c.error)) << c.name << ": " << failure_text(r.error());
        EXPECT_EQ(testing::read_file(output), "an earlier export") << c.name;
        EXPECT_EQ(beside_take(),
                  (std::vector<std::string>{folder.filename().string(), output.filename().string(), "fake-bin"}))
            << c.name << ": what it wrote is removed";
    }
}

// The sound the export is checked against follows the cuts and the recording's own sound, which may
// end before its picture.
TEST_F(Export, TheSoundIsCheckedAgainstTheKeptStretches) {
    struct Case {
        double seconds, sound_seconds;
        std::vector<Cut> cuts;
    } cases[] = {
        {3, 3, {}}, {3, 3, {{1, 2, false}}}, {3, 1.5, {}}, {3, 1.5, {{1, 2, false}}}, {3, 1.5, {{0.2, 0.5, false}}},
    };
    for (const auto& c : cases) {
        const std::string what =
            std::to_string(c.sound_seconds) + " s of sound, " + std::to_string(c.cuts.size()) + " cuts";
        ASSERT_TRUE(
            testing::run(testing::system_ffmpeg(), {"-v",
                                                    "error",
                                                    "-y",
                                                    "-f",
                                                    "lavfi",
                                                    "-i",
                                                    "color=c=blue:s=320x180:r=30:d=" + std::to_string(c.seconds),
                                                    "-f",
                                                    "lavfi",
                                                    "-i",
                                                    "sine=d=" + std::to_string(c.sound_seconds),
                                                    "-c:v",
                                                    "libx264",
                                                    "-preset",
                                                    "ultrafast",
                                                    "-pix_fmt",
                                                    "yuv420p",
                                                    "-c:a",
                                                    "aac",
                                                    (folder / "screen.mov").string()}));
        Project p = plain_project(c.seconds);
        if (!c.cuts.empty()) {
            p.blanks = BlankParams{};
            p.cuts = c.cuts;
        }
        save(p);
        auto r = run();
        ASSERT_TRUE(r) << what << ": " << failure_text(r.error());
        EXPECT_TRUE(probe(output).has_audio) << what;
    }
}

// A temporary file left beside the output by a killed export is removed at the next export; one that
// an export is writing, one changed a moment ago, and anything of the user's are left alone.
TEST_F(Export, RemovesWhatKilledExportsLeftAndNothingElse) {
    make_screen({.seconds = 1, .sound = false});
    save(plain_project(1));
    const std::string stem = output.stem().string();
    const fs::path elsewhere = dir.path() / "elsewhere.mp4";
    testing::write_file(elsewhere, "the user's own");
    const auto hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> make;
        bool removed;
    } cases[] = {
        {"." + stem + ".exporting-0a1b2c.mp4",
         [](const fs::path& f) { testing::write_file(f, "left by a killed export"); }, true},
        {"." + stem + ".exporting-ABCDEF.mp4",
         [](const fs::path& f) { testing::write_file(f, "left by a killed export"); }, true},
        {"." + stem + ".exporting-notes.mp4", [](const fs::path& f) { testing::write_file(f, "the user's"); }, false},
        {"." + stem + ".exporting-0a1b2c3.mp4", [](const fs::path& f) { testing::write_file(f, "the user's"); }, false},
        {stem + ".exporting-0a1b2c.mp4", [](const fs::path& f) { testing::write_file(f, "the user's"); }, false},
        {".other take.exporting-0a1b2c.mp4", [](const fs::path& f) { testing::write_file(f, "another take's"); },
         false},
        {"." + stem + ".exporting-111111.mp4", [&](const fs::path& f) { fs::create_symlink(elsewhere, f); }, false},
        {"." + stem + ".exporting-222222.mp4", [](const fs::path& f) { fs::create_directory(f); }, false},
    };
    for (const auto& c : cases) {
        c.make(dir.path() / c.name);
        std::error_code ec;
        fs::last_write_time(dir.path() / c.name, hour_ago, ec);
    }
    // One still being written (its export holds the lock) and one changed a moment ago.
    const fs::path writing = dir.path() / ("." + stem + ".exporting-333333.mp4");
    testing::write_file(writing, "an export under way");
    fs::last_write_time(writing, hour_ago);
    platform::Fd held(::open(writing.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
    const fs::path fresh = dir.path() / ("." + stem + ".exporting-444444.mp4");
    testing::write_file(fresh, "an export just begun");

    auto r = run();
    ASSERT_TRUE(r) << failure_text(r.error());
    for (const auto& c : cases)
        EXPECT_EQ(fs::symlink_status(dir.path() / c.name).type() == fs::file_type::not_found, c.removed) << c.name;
    EXPECT_TRUE(fs::exists(writing));
    EXPECT_TRUE(fs::exists(fresh));
    EXPECT_EQ(testing::read_file(elsewhere), "the user's own");
    held.close();
    remove_stale_exports(output);
    EXPECT_FALSE(fs::exists(writing)) << "its export is gone";
    EXPECT_TRUE(fs::exists(fresh));
}

// A recording stored on its side with a display matrix of a quarter turn is exported upright, at the
// turned size, never squashed into the stored one.
TEST_F(Export, ARecordingTurnedByItsDisplayMatrixIsExportedUpright) {
    // Stored 320 x 180: blue with a red box over its middle half and a yellow square at its top-left.
    ASSERT_TRUE(testing::run(testing::system_ffmpeg(),
                             {"-v", "error", "-y", "-f", "lavfi", "-i",
                              "color=c=blue:s=320x180:r=30:d=1,drawbox=x=80:y=45:w=160:h=90:color=red:t=fill,"
                              "drawbox=x=0:y=0:w=40:h=40:color=yellow:t=fill",
                              "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-f", "mov",
                              (dir.path() / "stored.mov").string()}));
    ASSERT_TRUE(testing::run(testing::system_ffmpeg(),
                             {"-v", "error", "-y", "-i", (dir.path() / "stored.mov").string(), "-c", "copy",
                              "-metadata:s:v:0", "rotate=90", "-f", "mov", (folder / "screen.mov").string()}));
    Project p = plain_project(1);  // as recorded: the stored size
    p.style.padding = 0;
    save(p);
    auto r = run(640, 30);
    ASSERT_TRUE(r) << failure_text(r.error());
    Probe info = probe(output);
    EXPECT_EQ(info.video["width"], "360");
    EXPECT_EQ(info.video["height"], "640");
    // ffmpeg shows the picture turned a quarter: what it decodes, scaled to the output, is the export.
    const std::string shown =
        testing::run(testing::system_ffmpeg(), {"-v", "error", "-i", (folder / "screen.mov").string(), "-frames:v", "1",
                                                "-vf", "scale=36:64", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"})
            .value();
    Frames exported = decode(output, 36, 64, 0.5);
    ASSERT_EQ(exported.count(), 1u);
    const Frames expected{36, 64, shown};
    for (auto [x, y] : {std::pair{3u, 3u}, {32u, 3u}, {3u, 60u}, {32u, 60u}, {18u, 32u}, {18u, 12u}, {8u, 32u}})
        EXPECT_THAT(exported.at(0, x, y), IsNear(expected.at(0, x, y), 60)) << x << "," << y;
    // The red box keeps its shape: 90 wide and 160 tall in the turned picture, so 180 x 320 here.
    Frames full = decode(output, 360, 640, 0.5);
    EXPECT_THAT(full.at(0, 180, 75), IsNear(kBlue, 60));
    EXPECT_THAT(full.at(0, 180, 170), IsNear(kRed, 60));
    EXPECT_THAT(full.at(0, 180, 470), IsNear(kRed, 60));
    EXPECT_THAT(full.at(0, 180, 565), IsNear(kBlue, 60));
    EXPECT_THAT(full.at(0, 50, 320), IsNear(kBlue, 60));
    EXPECT_THAT(full.at(0, 260, 320), IsNear(kRed, 60));
}

TEST(H264Level, IsTheLowestTheSizeAndRateFit) {
    struct Case {
        std::uint32_t w, h, fps;
        int level;
    } cases[] = {
        {640, 360, 30, 30},   {1920, 1080, 30, 40}, {1920, 1080, 60, 42}, {2560, 1440, 30, 50}, {2560, 1440, 60, 51},
        {3840, 2160, 30, 51}, {3840, 2160, 60, 52}, {2160, 3840, 60, 52}, {3840, 2400, 30, 52}, {3840, 2400, 60, 60},
        {3840, 2880, 30, 60}, {3840, 2880, 60, 60}, {3840, 3840, 60, 60}, {2560, 1920, 60, 52},
    };
    for (auto c : cases) EXPECT_EQ(h264_level(c.w, c.h, c.fps), c.level) << c.w << "x" << c.h << "@" << c.fps;
    EXPECT_EQ(playability_note(3840, 2160, 60), std::nullopt);
    EXPECT_EQ(playability_note(3840, 2880, 60),
              "3840 × 2880 at 60 fps needs H.264 level 6.0: many phones, TVs and "
              "computers can't play it (they stop at level 5.2)");
}

// The written file carries the level its size needs: a 4:3 picture at 4K needs level 6.
TEST_F(Export, TheFileCarriesTheLevelItsSizeNeeds) {
    struct Case {
        std::uint32_t width, height, long_side;
        std::string level;
    } cases[] = {
        {320, 180, 640, "30"},
        {320, 240, 3840, "60"},
    };
    for (const auto& c : cases) {
        make_screen({.width = c.width, .height = c.height, .seconds = 0.2, .sound = false});
        Project p = plain_project(0.2);
        p.width = c.width;
        p.height = c.height;
        save(p);
        auto r = run(c.long_side, 30);
        ASSERT_TRUE(r) << failure_text(r.error());
        auto level = testing::run(testing::system_ffprobe(), {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                                              "stream=level", "-of", "csv=p=0", output.string()});
        ASSERT_TRUE(level);
        EXPECT_EQ(*level, c.level + "\n") << c.long_side;
    }
}

}  // namespace
}  // namespace pellumo
