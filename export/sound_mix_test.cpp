/*
 * Checks the export's sound end to end. Each test builds a short recording with the real ffmpeg
 * from lavfi sources, saves the project into the take's folder and runs export_take. It then
 * decodes the output's sound to mono 48 kHz floats and judges it by what is heard: each tone apart
 * with a Goertzel filter, the hiss by RMS, or the whole by ffmpeg's ebur128 loudness. The
 * fixture's one project carries over between cases, so the cases reset whatever they do not set
 * themselves.
 */
#include "export/sound_mix.h"

#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstring>

#include "core/project.h"
#include "core/take.h"
#include "export/analysis.h"
#include "export/export.h"
#include "platform/process.h"
#include "testing/media.h"

namespace fs = std::filesystem;

namespace pellumo {
namespace {

// A take whose recording has the sound streams given, each a lavfi source ("sine=frequency=440") named
// by its handler as the recorder names them.
class SoundExport : public ::testing::Test {
protected:
    void SetUp() override {
        testing::clear_data_home();
        // The take's folder and the output file sit side by side in the temporary folder; every
        // run overwrites the output.
        folder = dir.path() / "2025-03-07 14.05.09";
        fs::create_directory(folder);
        output = dir.path() / "2025-03-07 14.05.09.mp4";
    }

    struct Stream {
        const char* name;
        std::string source;  // a lavfi graph of the sound
    };
    // Input 0 is the picture and inputs 1 to n are the sounds; sound input k+1 becomes audio
    // stream k, with the handler name the recorder would give it.
    void make_take(double seconds, const std::vector<Stream>& streams) {
        std::vector<std::string> args{"-v", "error", "-y", "-f", "lavfi", "-i",
                                      "color=c=blue:s=160x90:r=30:d=" + std::to_string(seconds)};
        for (const Stream& s : streams) args.insert(args.end(), {"-f", "lavfi", "-i", s.source});
        args.insert(args.end(), {"-map", "0:v"});
        // k + 1 because input 0 is the picture.
        for (std::size_t k = 0; k < streams.size(); ++k) {
            args.insert(args.end(), {"-map", std::to_string(k + 1) + ":a", "-metadata:s:a:" + std::to_string(k),
                                     std::string("handler_name=") + streams[k].name});
        }
        // The lavfi sound sources never end, so -t cuts every stream to the picture's length.
        args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac",
                                 "-b:a", "256k", "-ac", "2", "-ar", "48000", "-t", std::to_string(seconds),
                                 (folder / kScreenFile).string()});
        auto made = testing::run(testing::system_ffmpeg(), args);
        ASSERT_TRUE(made) << made.error().text();
        // The project is given the size and length of what was just made.
        project.width = 160;
        project.height = 90;
        project.duration = seconds;
    }
    // export_take reads the project from the take's folder, so it is saved there first; a failed
    // save returns its own error.
    ExportResult run() {
        if (auto saved = project.save(folder / kProjectFile); !saved) return std::unexpected(saved.error());
        return export_take(folder, output, 320, 30, progress, cancel);
    }

    testing::TempDir dir;
    fs::path folder, output;
    Project project;
    ExportProgress progress;
    std::atomic<bool> cancel = false;
};

// ffmpeg writes raw 32-bit floats to its output, 4 bytes a sample; a failed run gives an empty
// vector, which then fails the length checks.
std::vector<float> decoded(const fs::path& file, const std::string& stream = "0:a:0") {
    auto out = testing::run(testing::system_ffmpeg(),
                            {"-v", "error", "-i", file.string(), "-map", stream, "-ac", "1", "-ar", "48000", "-f",
                             "f32le", "-"});
    if (!out) return {};
    std::vector<float> samples(out->size() / 4);
    std::memcpy(samples.data(), out->data(), samples.size() * 4);
    return samples;
}

// The level in dB (of full scale, as a sine's peak) of one frequency in [from, to) seconds, by Goertzel's
// filter: each source's tone is heard apart from the other's.
double tone_db(const std::vector<float>& s, double hz, double from, double to) {
    // Seconds become sample indexes at 48000 a second: 0.2 to 2.8 s gives 9600 to 134400. The end
    // is clamped to the decoded length, and an empty window reads -200 dB.
    const auto a = std::size_t(from * 48000), b = std::min(std::size_t(to * 48000), s.size());
    if (a >= b) return -200;
    // The Goertzel recurrence uses w, the tone's angle per sample, and c = 2cos(w).
    const double w = 2 * M_PI * hz / 48000, c = 2 * std::cos(w);
    double p1 = 0, p2 = 0;
    for (std::size_t k = a; k < b; ++k) {
        const double p0 = s[k] + c * p1 - p2;
        p2 = p1;
        p1 = p0;
    }
    const double power = p1 * p1 + p2 * p2 - c * p1 * p2;
    // 2·sqrt(power)/N is the sine's peak, so a 0.5 peak reads 20·log10(0.5) ≈ -6 dB. The 1e-10
    // floor turns silence into -200 dB rather than minus infinity.
    const double amplitude = 2 * std::sqrt(std::max(power, 0.0)) / double(b - a);
    return 20 * std::log10(std::max(amplitude, 1e-10));
}

// The level in dB of everything in [from, to) seconds, as its RMS.
double rms_db(const std::vector<float>& s, double from, double to) {
    const auto a = std::size_t(from * 48000), b = std::min(std::size_t(to * 48000), s.size());
    double sum = 0;
    for (std::size_t k = a; k < b; ++k) sum += double(s[k]) * s[k];
    // The window length is at least 1, so an empty window does not divide by zero; the 1e-20 floor
    // reads silence as -200 dB.
    return 10 * std::log10(std::max(sum / double(std::max<std::size_t>(b - a, 1)), 1e-20));
}

// Each source at half scale (-6 dB): the voice at 440 Hz, the computer's sound at 1000 Hz.
const std::string kVoice = "aevalsrc=0.5*sin(2*PI*440*t):s=48000";
const std::string kPlayed = "aevalsrc=0.5*sin(2*PI*1000*t):s=48000";

// The voice is at 440 Hz and the computer's sound at 1000 Hz, so each can be heard apart.
TEST_F(SoundExport, MixesTheKeptStretchesOfBothSourcesAtTheirVolumes) {
    make_take(3, {{kMicrophoneStreamName, kVoice}, {kComputerSoundStreamName, kPlayed}});
    // The levels follow from the volumes: 50% halves the voice's -6 dB to -12 dB, and 200% doubles
    // the computer's sound to 0 dB. A volume of 0 must drop the tone below -60 dB.
    struct Case {
        float voice, played;                // percent
        std::optional<double> voice_db, played_db;  // expected levels; none: not heard at all
        bool cut;                           // the second second cut
    } cases[] = {
        {100, 100, -6.0, -6.0, false},
        {50, 200, -12.0, 0.0, false},
        {0, 100, std::nullopt, -6.0, false},
        {100, 0, -6.0, std::nullopt, true},
    };
    for (const Case& c : cases) {
        project.sound.microphone_volume = c.voice;
        project.sound.computer_volume = c.played;
        project.cuts.clear();
        project.blanks.reset();
        // The cut from 1 s to 2 s leaves 2 s of the 3.
        if (c.cut) project.cuts = {{1, 2, false, true}};
        auto r = run();
        ASSERT_TRUE(r) << failure_text(r.error());
        const auto sound = decoded(output);
        const double length = c.cut ? 2 : 3;
        EXPECT_NEAR(double(sound.size()) / 48000, length, 0.05) << c.voice << "/" << c.played;
        for (auto [hz, expected] : {std::pair(440.0, c.voice_db), std::pair(1000.0, c.played_db)}) {
            // 0.2 s is kept off each end, where the pieces fade in and out.
            const double level = tone_db(sound, hz, 0.2, length - 0.2);
            if (expected)
                EXPECT_NEAR(level, *expected, 1.0) << hz << " Hz at " << c.voice << "/" << c.played;
            else
                EXPECT_LT(level, -60) << hz << " Hz at " << c.voice << "/" << c.played;
        }
    }
}

// The hiss is uniform noise at 0.02 peak, about -39 dB RMS before encoding. The voice is there
// only from 1.5 to 2.5 s.
TEST_F(SoundExport, ReducingTheNoiseLowersItsFloorByTenDecibelsAndKeepsTheVoice) {
    // A voice in the middle second over a hiss heard throughout.
    make_take(4, {{kMicrophoneStreamName,
                   "aevalsrc=if(between(t\\,1.5\\,2.5)\\,0.5*sin(2*PI*440*t)\\,0)+0.02*(random(0)*2-1):s=48000"}});
    auto r = run();
    ASSERT_TRUE(r) << failure_text(r.error());
    const auto plain = decoded(output);
    // The same take is exported again, this time with noise reduction.
    project.sound.reduce_noise = 20;
    r = run();
    ASSERT_TRUE(r) << failure_text(r.error());
    const auto reduced = decoded(output);
    // 3 to 3.8 s holds hiss alone: it is after the voice and away from the fade at the end at 4 s.
    const double before = rms_db(plain, 3, 3.8), after = rms_db(reduced, 3, 3.8);
    std::printf("noise floor %.1f dB before, %.1f dB after\n", before, after);
    EXPECT_LE(after, before - 10);
    // The voice in the middle of its second must keep its level within 1.5 dB.
    EXPECT_NEAR(tone_db(reduced, 440, 1.7, 2.3), tone_db(plain, 440, 1.7, 2.3), 1.5);
}

// EBU R128's integrated loudness of a file's sound, as ffmpeg's ebur128 measures it.
double integrated_lufs(const fs::path& file) {
    // ebur128 prints its summary on standard error, so only that is piped.
    platform::Command c{testing::system_ffmpeg(),
                        {"-hide_banner", "-nostats", "-i", file.string(), "-map", "0:a:0", "-af", "ebur128", "-f",
                         "null", "-"},
                        platform::Stdio::Null,
                        platform::Stdio::Null,
                        platform::Stdio::Pipe};
    auto p = platform::Process::start(c);
    // 0 stands for "no measure"; an evened result of 0 fails the check for nearness to the target.
    if (!p) return 0;
    const std::string text = platform::read_to_end(p->errors).value_or("");
    (void)p->wait();
    // The summary at the end: "Integrated loudness:\n    I:         -16.0 LUFS".
    const auto at = text.rfind("Integrated loudness:");
    if (at == std::string::npos) return 0;
    const auto i = text.find("I:", at);
    return i == std::string::npos ? 0 : std::strtod(text.c_str() + i + 2, nullptr);
}

// Each case is exported first without even loudness, to show that it starts more than 3 LU from
// the target. With it, the result must land within 1 LU and keep its 4 s length.
TEST_F(SoundExport, EvenLoudnessBringsTheResultToMinus16Lufs) {
    struct Case {
        const char* what;
        std::vector<Stream> streams;
    } cases[] = {
        {"a quiet voice", {{kMicrophoneStreamName, "aevalsrc=0.02*sin(2*PI*440*t):s=48000"}}},
        {"a loud voice and the computer's sound",
         {{kMicrophoneStreamName, "aevalsrc=0.9*sin(2*PI*440*t):s=48000"}, {kComputerSoundStreamName, kPlayed}}},
    };
    for (const Case& c : cases) {
        // make_take rewrites the recording in the same folder for each case.
        make_take(4, c.streams);
        project.sound.even_loudness = false;
        ASSERT_TRUE(run());
        const double plain = integrated_lufs(output);
        project.sound.even_loudness = true;
        auto r = run();
        ASSERT_TRUE(r) << failure_text(r.error());
        const double even = integrated_lufs(output);
        std::printf("%s: %.1f LUFS, evened %.1f LUFS\n", c.what, plain, even);
        EXPECT_GT(std::abs(plain - kEvenLoudnessLufs), 3) << c.what;
        EXPECT_NEAR(even, kEvenLoudnessLufs, 1.0) << c.what;
        const auto sound = decoded(output);
        EXPECT_NEAR(double(sound.size()) / 48000, 4, 0.05) << c.what;
    }
}

// The analysis listens to the microphone's stream only. A silent voice beside loud computer sound
// gives levels below -100 dB, and with no microphone stream the result holds nothing.
TEST_F(SoundExport, PausesAreFoundInTheVoiceAlone) {
    // A silent voice beside loud computer sound: the analysis hears the silence; without a voice it hears nothing.
    make_take(2, {{kMicrophoneStreamName, "aevalsrc=0:s=48000"}, {kComputerSoundStreamName, kPlayed}});
    auto both = analyse_sound(testing::system_ffmpeg(), folder / kScreenFile);
    ASSERT_TRUE(both) << both.error().text();
    ASSERT_TRUE(*both);
    ASSERT_FALSE((*both)->db.empty());
    EXPECT_LT(*std::max_element((*both)->db.begin(), (*both)->db.end()), -100);

    // The recording is overwritten, this time with only the computer's sound stream.
    make_take(2, {{kComputerSoundStreamName, kPlayed}});
    auto played_only = analyse_sound(testing::system_ffmpeg(), folder / kScreenFile);
    ASSERT_TRUE(played_only) << played_only.error().text();
    EXPECT_FALSE(*played_only);
}

// The stream whose handler is "Computer sound" is the computer's sound; SoundHandler counts as the
// microphone. The video stream is skipped, and a listing with no sound gives an empty list.
TEST(SoundStreamSources, TellTheComputersSoundByItsHandlerName) {
    const std::string listing = R"(Input #0, mov,mp4,m4a,3gp,3g2,mj2, from 'screen.mov':
  Stream #0:0[0x1](und): Video: h264 (High), yuv420p, 320x180, 30 fps (default)
    Metadata:
      handler_name    : VideoHandler
  Stream #0:1[0x2](und): Audio: aac (LC), 48000 Hz, stereo, fltp, 192 kb/s (default)
    Metadata:
      handler_name    : Computer sound
  Stream #0:2[0x3](und): Audio: aac (LC), 48000 Hz, stereo, fltp, 192 kb/s
    Metadata:
      handler_name    : SoundHandler
)";
    EXPECT_EQ(sound_stream_sources(listing), (std::vector<SoundSource>{SoundSource::ComputerSound,
                                                                        SoundSource::Microphone}));
    EXPECT_TRUE(sound_stream_sources("Input #0, matroska\n  Stream #0:0: Video: h264\n").empty());
}

}  // namespace
}  // namespace pellumo
