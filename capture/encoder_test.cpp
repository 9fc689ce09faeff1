/*
 * Checks the encoder by reading back the files it writes, mostly through ffmpeg and the rigs'
 * probe, frame-time, sound-decoding and player helpers, so most tests state what a viewer would
 * see or hear. Pictures are one-colour or noise BGRA buffers, and sound is a stereo sine whose
 * phase carries across chunks. Timestamps step by 166'667 hundred-nanosecond units, one frame at
 * 60 a second. An 800-frame sound chunk at 48000 Hz covers that same sixtieth of a second.
 */
#include "capture/encoder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <fstream>
#include <vector>

#include "capture/pcm.h"
#include "testing/rigs.h"

namespace pellumo {
namespace {

namespace fs = std::filesystem;
using testing::run;

// Example: 1920×1080×60×0.04 gives 4'976'640. 640×480 gives 737'280, which is raised to the 2 Mb/s
// floor. 7680×4320 gives about 79.6 million, which is cut to the 40 Mb/s ceiling. 1366×768 lands
// on 2'517'811.2, and the fraction goes.
TEST(VideoBitrate, SpendsFourHundredthsOfABitPerPixelWithinLimits) {
    struct Case {
        std::uint32_t w, h, fps, bits;
    } cases[] = {{1366, 768, 60, 2'517'811},   {1920, 1080, 60, 4'976'640}, {2560, 1440, 60, 8'847'360},
                 {3840, 2160, 60, 19'906'560}, {1280, 720, 60, 2'211'840},  {640, 480, 60, 2'000'000},
                 {7680, 4320, 60, 40'000'000}};
    for (auto c : cases) EXPECT_EQ(video_bitrate(c.w, c.h, c.fps), c.bits) << c.w << "x" << c.h;
}

// A picture of one colour, blue-green-red-unused.
struct Picture {
    std::uint32_t width, height;
    std::vector<std::uint8_t> bgra;
    // Only the first three bytes of each pixel are set; the fourth keeps the zero the vector was
    // made with.
    Picture(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b)
        : width(w), height(h), bgra(std::size_t(w) * h * 4) {
        for (std::size_t k = 0; k < bgra.size(); k += 4) bgra[k] = b, bgra[k + 1] = g, bgra[k + 2] = r;
    }
    // Rows are packed, so the stride is width × 4 bytes.
    Frame frame() const { return Frame{bgra.data(), width, height, width * 4, 0}; }
};

// Makes `frames` stereo frames of 16-bit little-endian PCM, with both channels the same, at 12000
// of a possible 32767. `phase` counts frames across calls, so consecutive chunks continue one
// unbroken tone instead of restarting it at zero.
SoundChunk sine(int frames, int rate, double hz, long& phase) {
    SoundChunk out;
    for (int k = 0; k < frames; ++k, ++phase) {
        const auto s = std::int16_t(std::lround(std::sin(2 * M_PI * hz * double(phase) / rate) * 12000));
        for (int ch = 0; ch < 2; ++ch)
            out.push_back(std::uint8_t(s & 0xff)), out.push_back(std::uint8_t(std::uint16_t(s) >> 8));
    }
    return out;
}

// The RGB of one pixel of the first decoded picture.
std::array<int, 3> pixel(const fs::path& file, int x, int y, int width) {
    // Decodes only the first picture as packed RGB, three bytes a pixel, so pixel (x, y) starts (y
    // × width + x) × 3 bytes in; `width` must be the file's. Output that is too short gives -1 in
    // every channel, which fails the callers' colour checks.
    auto r = run(
        {"ffmpeg", "-v", "error", "-i", file.string(), "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
    const std::size_t at = (std::size_t(y) * width + x) * 3;
    if (r.out.size() < at + 3) return {-1, -1, -1};
    return {std::uint8_t(r.out[at]), std::uint8_t(r.out[at + 1]), std::uint8_t(r.out[at + 2])};
}

TEST(Encoder, WritesH264AndAacAtAConstantFrameRate) {
    testing::TempDir dir;
    const fs::path file = dir.path() / "screen.mov";
    auto encoder = Encoder::create({file, 320, 180, 60, 48000});
    ASSERT_TRUE(encoder) << encoder.error().text();
    const Picture blue(320, 180, 0, 0, 255);
    // Capture times are uneven, and ten pictures never came (a stall): each picture goes to its
    // nearest frame, and the picture before the stall lasts through it.
    long phase = 0;
    int given = 0;
    // Ninety rounds of 1/60 s make 1.5 s of sound. The jitter of (k % 3) × 2 ms stays under half a
    // frame (8.3 ms), so picture k still rounds to frame k. Rounds 30 to 39 give sound but no
    // picture, which leaves 80 pictures and 10 repeated frames.
    for (int k = 0; k < 90; ++k) {
        ASSERT_TRUE((*encoder)->add_sound(sine(800, 48000, 1000, phase)));
        if (k >= 30 && k < 40) continue;
        ASSERT_TRUE((*encoder)->add_video(blue.frame(), k * 166'667 + (k % 3) * 20'000));
        ++given;
    }
    ASSERT_TRUE((*encoder)->finish());
    EXPECT_EQ((*encoder)->repeated_frames(), 10u);

    auto info = testing::probe(file);
    ASSERT_TRUE(info);
    const auto* video = info->find("video");
    const auto* sound = info->find("audio");
    ASSERT_TRUE(video && sound);
    EXPECT_EQ(video->codec_name, "h264");
    EXPECT_EQ(video->frame_rate, "60/1");
    EXPECT_EQ(std::pair(video->width, video->height), std::pair(320, 180));
    EXPECT_EQ(sound->codec_name, "aac");
    EXPECT_EQ(sound->sample_rate, 48000);
    EXPECT_EQ(sound->channels, 2);
    // The last picture sits at frame 89 and lasts one frame, so it ends at 90/60 = 1.5 s, the same
    // as the 72000 sound frames.
    EXPECT_NEAR(info->duration, 1.5, 0.05);

    auto times = testing::frame_times(file);
    ASSERT_EQ(times.size(), 80u);
    // Frame times jump from 29/60 to 40/60: the ten missing pictures get no frames of their own,
    // only a longer showing of picture 29.
    for (std::size_t k = 0; k < times.size(); ++k) EXPECT_NEAR(times[k], double(k < 30 ? k : k + 10) / 60, 1e-4) << k;
    // The webview's player (GStreamer) takes the length from the movie header.
    EXPECT_NEAR(testing::player_duration(file), 1.5, 0.03);

    auto samples = testing::decode_sound(file, 48000);
    EXPECT_NEAR(samples.size() / 48000.0, 1.5, 0.05);
    // A tenth of a second (4800 samples) is left out at each end, so the share is measured only
    // away from the stream's edges.
    EXPECT_GT(testing::tone_share({samples.begin() + 4800, samples.end() - 4800}, 48000, 1000), 0.99);

    // At the centre, red near 0 and blue near 255 show the BGRA bytes were taken in the right
    // order.
    auto blue_at = pixel(file, 160, 90, 320);
    EXPECT_LT(blue_at[0], 20);
    EXPECT_GT(blue_at[2], 230);
}

// Peak magnitude of the decoded samples between two times given in seconds at 48000 a second. The
// upper bound is clipped to what was decoded, so a short file gives a lower peak instead of a read
// past the end.
float loudest(const std::vector<float>& samples, double from, double to) {
    float peak = 0;
    for (auto k = std::size_t(from * 48000); k < std::min(samples.size(), std::size_t(to * 48000)); ++k)
        peak = std::max(peak, std::abs(samples[k]));
    return peak;
}

TEST(Encoder, PlacesSoundWhereItWasHeard) {
    testing::TempDir dir;
    using Span = std::pair<double, double>;
    struct Chunk {
        std::optional<std::int64_t> at;
        int frames;
    };
    // Each chunk is 24000 frames, half a second, with an optional start; `tone` and `silence` are
    // spans in seconds. In the overlap case, a chunk at 12000 would cover 0.25–0.75 s, and its
    // first quarter second lies under sound already written, so the tone runs to 0.75 s. A chunk
    // at -12000 keeps only its part after 0, up to 0.25 s.
    struct Case {
        std::string name;
        std::vector<Chunk> chunks;
        std::vector<Span> tone, silence;
    } cases[] = {
        {"a gap is silence", {{0, 24000}, {48000, 24000}}, {{0.05, 0.45}, {1.05, 1.45}}, {{0.55, 0.95}, {1.55, 1.95}}},
        {"an overlap is left out", {{0, 24000}, {12000, 24000}}, {{0.05, 0.7}}, {{0.8, 1.95}}},
        {"before time 0 is left out", {{-12000, 24000}}, {{0.05, 0.2}}, {{0.3, 1.95}}},
        {"without a place it follows", {{std::nullopt, 24000}, {std::nullopt, 24000}}, {{0.05, 0.95}}, {{1.05, 1.95}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir.path() / (c.name + ".mov");
        auto encoder = Encoder::create({file, 64, 64, 60, 48000});
        ASSERT_TRUE(encoder);
        long phase = 0;
        for (const auto& chunk : c.chunks)
            ASSERT_TRUE((*encoder)->add_sound(sine(chunk.frames, 48000, 1000, phase), chunk.at));
        // Two seconds of picture: sound that ends before is made up with silence.
        const Picture grey(64, 64, 128, 128, 128);
        // 120 pictures at 1/60 s make each file two seconds long, longer than any case's sound.
        for (int k = 0; k < 120; ++k) ASSERT_TRUE((*encoder)->add_video(grey.frame(), k * 166'667));
        ASSERT_TRUE((*encoder)->finish());
        const auto samples = testing::decode_sound(file, 48000);
        EXPECT_NEAR(samples.size() / 48000.0, 2.0, 0.05);
        for (auto [from, to] : c.tone)
            EXPECT_GT(testing::tone_share({samples.begin() + std::ptrdiff_t(from * 48000),
                                           samples.begin() + std::ptrdiff_t(to * 48000)},
                                          48000, 1000),
                      0.7)
                << from << "-" << to;
        // Silence must stay under 1% of full scale at every sample, including the filled gaps and
        // the padding at the end.
        for (auto [from, to] : c.silence) EXPECT_LT(loudest(samples, from, to), 0.01) << from << "-" << to;
    }
}

TEST(Encoder, HoldsAtMostASecondOfPicturesWhileTheFileCannotBeWritten) {
    testing::TempDir dir;
    const fs::path fifo = dir.path() / "screen.mov";
    // A FIFO takes the file's place: the encoder fills the pipe's buffer and then its writes
    // block, like a disk that cannot keep up.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A reader that does not read yet: the encoder's writes stop once the pipe is full.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // The read end is opened first and non-blocking, so the encoder's open for writing finds a
    // reader and succeeds, though nothing reads yet.
    ASSERT_GE(reader, 0);
    auto encoder = Encoder::create({fifo, 320, 180, 60, std::nullopt});
    ASSERT_TRUE(encoder) << encoder.error().text();
    Picture noise(320, 180, 0, 0, 0);
    std::uint32_t seed = 1;
    int given = 0, last = -1;
    // 600 rounds cover ten seconds of timestamps. While behind() is true, a round gives no
    // picture, as a capture would drop it.
    for (int k = 0; k < 600; ++k) {
        if ((*encoder)->behind()) continue;
        // Each picture gets fresh pseudo-random bytes from a linear congruential step, keeping its
        // top byte, so the pictures compress poorly and the pipe fills quickly.
        for (auto& b : noise.bgra) b = std::uint8_t((seed = seed * 1664525u + 1013904223u) >> 24);
        ASSERT_TRUE((*encoder)->add_video(noise.frame(), k * 166'667));
        ++given, last = k;
    }
    // At most a second of pictures waited, plus what went into the pipe and the encoder.
    EXPECT_LT(given, 300);

    std::string written;
    // The drain clears O_NONBLOCK so each read waits for data; it ends when read returns 0 after
    // the encoder closes its end. finish() comes only after the drain starts, because the worker's
    // writes stay blocked until the pipe is read.
    std::thread drain([&] {
        ::fcntl(reader, F_SETFL, 0);
        char buf[65536];
        for (ssize_t n; (n = ::read(reader, buf, sizeof buf)) > 0;) written.append(buf, std::size_t(n));
    });
    ASSERT_TRUE((*encoder)->finish());
    drain.join();
    ::close(reader);
    const fs::path copy = dir.path() / "copy.mov";
    std::ofstream(copy, std::ios::binary) << written;
    // Every picture given is there at its own frame of the rate; the frames of the time between
    // show the picture before, and count as dropped.
    auto times = testing::frame_times(copy);
    ASSERT_EQ(times.size(), std::size_t(given));
    EXPECT_NEAR(times.back(), double(last) / 60, 1e-4);
    // Each step between frame times must be a whole number of frames at 60 a second, within a
    // thousandth of a frame.
    for (std::size_t k = 1; k < times.size(); ++k) {
        const double frames = (times[k] - times[k - 1]) * 60;
        EXPECT_NEAR(frames, std::round(frames), 1e-3) << k;
    }
    // Frames 0 to `last` are last + 1 in all; those without a picture of their own are the
    // repeats.
    EXPECT_EQ((*encoder)->repeated_frames(), std::uint64_t(last + 1 - given));
}

TEST(Encoder, PlacesPicturesOfAnotherSizeTopLeftOnBlack) {
    testing::TempDir dir;
    struct Case {
        std::uint32_t w, h;
        int x, y;
        std::array<int, 3> near;
    } cases[] = {
        {321, 181, 319, 179, {255, 255, 255}},  // the extra column and row are cut off
        {300, 170, 310, 175, {0, 0, 0}},        // what the picture does not cover is black
        {300, 170, 290, 160, {255, 255, 255}},
    };
    // The recording stays 320×180. A 321×181 picture loses its last column and row, so (319, 179)
    // is still white. A 300×170 picture leaves (310, 175) black while (290, 160), inside it, is
    // white. The tolerance of 6 allows for compression.
    for (const auto& c : cases) {
        const fs::path file = dir.path() / (std::to_string(c.w) + "x" + std::to_string(c.h) + ".mov");
        auto encoder = Encoder::create({file, 320, 180, 60, std::nullopt});
        ASSERT_TRUE(encoder);
        const Picture white(c.w, c.h, 255, 255, 255);
        for (int k = 0; k < 5; ++k) ASSERT_TRUE((*encoder)->add_video(white.frame(), k * 166'667));
        ASSERT_TRUE((*encoder)->finish());
        auto got = pixel(file, c.x, c.y, 320);
        for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(got[ch], c.near[ch], 6) << c.w << "x" << c.h << " channel " << ch;
    }
}

TEST(Encoder, WithoutSoundWritesVideoOnly) {
    testing::TempDir dir;
    const fs::path file = dir.path() / "screen.mov";
    auto encoder = Encoder::create({file, 64, 64, 60, std::nullopt});
    ASSERT_TRUE(encoder);
    const Picture grey(64, 64, 128, 128, 128);
    for (int k = 0; k < 10; ++k) ASSERT_TRUE((*encoder)->add_video(grey.frame(), k * 166'667));
    // A 4-byte chunk is one stereo 16-bit frame; with no sample rate there is no sound stream for
    // it, so add_sound fails.
    EXPECT_FALSE((*encoder)->add_sound(SoundChunk(4)));
    ASSERT_TRUE((*encoder)->finish());
    auto info = testing::probe(file);
    ASSERT_TRUE(info);
    ASSERT_EQ(info->streams.size(), 1u);
    EXPECT_EQ(info->streams[0].codec_name, "h264");
}

TEST(Encoder, AFileCutShortStillPlaysItsCompleteFragments) {
    testing::TempDir dir;
    const fs::path file = dir.path() / "screen.mov";
    {
        auto encoder = Encoder::create({file, 320, 180, 60, 48000});
        ASSERT_TRUE(encoder);
        long phase = 0;
        // Eight seconds: fragments begin at the key frames, every two seconds; the last one is still
        // being gathered when the recorder dies.
        for (int k = 0; k < 480; ++k) {
            // The bytes wrap past 255, so each frame's colour differs from the one before.
            const Picture p(320, 180, std::uint8_t(k), std::uint8_t(255 - k), std::uint8_t(k * 7));
            ASSERT_TRUE((*encoder)->add_sound(sine(800, 48000, 440, phase)));
            ASSERT_TRUE((*encoder)->add_video(p.frame(), k * 166'667));
        }
        // Dropped without finish(), as when the recorder is killed: no index at the end.
    }
    const auto size = fs::file_size(file);
    fs::resize_file(file, size * 3 / 4);
    auto times = testing::frame_times(file);
    // Three whole fragments were written; a quarter of the file cut off takes part of the third.
    EXPECT_GE(times.size(), 240u);
    EXPECT_LT(times.size(), 360u);
    auto info = testing::probe(file);
    ASSERT_TRUE(info);
    EXPECT_GE(info->duration, 4.0);
}

TEST(Encoder, ReportsAFileThatCannotBeCreated) {
    testing::TempDir dir;
    auto encoder = Encoder::create({dir.path() / "missing" / "screen.mov", 320, 180, 60, std::nullopt});
    ASSERT_FALSE(encoder);
    // The error names the path that could not be created, parent folder included.
    EXPECT_NE(encoder.error().text().find("missing/screen.mov"), std::string::npos) << encoder.error().text();
    // An odd width is refused at creation, since both sides must be even.
    EXPECT_FALSE(Encoder::create({dir.path() / "odd.mov", 321, 180, 60, std::nullopt}));
}

}  // namespace
}  // namespace pellumo
