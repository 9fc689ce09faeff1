/*
 * Records seven seconds through the real encoder, then remakes the recording with ffmpeg as older
 * recordings were cut. The tests check what read_seek_points finds and what mend_seek_points
 * changes. A new recording is left byte for byte alone, an older one is rewritten with the same
 * packets and permissions, and one cut short keeps its whole fragments. A mend that fails leaves
 * the file unchanged, and files that are not fragmented, or are junk, have no seek points.
 */
#include "capture/seek_points.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <vector>

#include "capture/encoder.h"
#include "testing/rigs.h"

namespace pellumo {
namespace {

namespace fs = std::filesystem;
using testing::run;

// 30 frames a second for 7 seconds gives 210 pictures.
constexpr std::uint32_t kW = 320, kH = 240, kFps = 30;
constexpr int kSeconds = 7;

// Seven seconds as the encoder writes them: a bar that moves every frame, so most pictures are
// predicted from the ones before, and a tone.
fs::path record(const fs::path& folder) {
    const fs::path file = folder / "screen.mov";
    auto encoder = Encoder::create({file, kW, kH, kFps, 48000});
    EXPECT_TRUE(encoder) << encoder.error().text();
    std::vector<std::uint8_t> bgra(std::size_t(kW) * kH * 4);
    for (int n = 0; n < kSeconds * int(kFps); ++n) {
        for (std::uint32_t y = 0; y < kH; ++y)
            for (std::uint32_t x = 0; x < kW; ++x) {
                std::uint8_t* p = &bgra[(std::size_t(y) * kW + x) * 4];
                // The bar is 40 pixels wide and moves 4 pixels a frame, wrapping around; at frame
                // 10 it covers x from 40 to 79.
                const bool bar = (x + kW - std::uint32_t(n * 4) % kW) % kW < 40;
                p[0] = bar ? 255 : std::uint8_t(x), p[1] = std::uint8_t(y), p[2] = bar ? 0 : 128;
            }
        const Frame frame{bgra.data(), kW, kH, kW * 4, 0};
        // Frame n is stamped n·10,000,000/30, so frame 30 lands at 10,000,000.
        EXPECT_TRUE((*encoder)->add_video(frame, std::int64_t(n) * 10'000'000 / kFps));
        // 48000/30 = 1600 stereo samples per frame, each taking 4 bytes.
        std::vector<std::uint8_t> pcm(48000 / kFps * 4);
        for (std::size_t k = 0; k < pcm.size() / 4; ++k) {
            // Sample k of frame n is sample n·1600+k overall, so the 440 Hz tone continues across
            // frames. Each value is stored low byte first in both channels.
            const auto s = std::int16_t(8000 * std::sin(2 * M_PI * 440 * double(n * 1600 + int(k)) / 48000));
            pcm[4 * k] = pcm[4 * k + 2] = std::uint8_t(s & 0xff);
            pcm[4 * k + 1] = pcm[4 * k + 3] = std::uint8_t(std::uint16_t(s) >> 8);
        }
        EXPECT_TRUE((*encoder)->add_sound(pcm));
    }
    EXPECT_TRUE((*encoder)->finish());
    return file;
}

// The same streams cut as recordings were before fragments began at key frames: every half second.
fs::path with_half_second_fragments(const fs::path& from, const fs::path& to) {
    // Fragments of 500 ms, each with its own base offset, are cut without regard to where the key
    // frames fall.
    auto r = run({"ffmpeg", "-v", "error", "-y", "-i", from.string(), "-c", "copy", "-movflags",
                  "+empty_moov+delay_moov+default_base_moof", "-frag_duration", "500000", "-f", "mp4", to.string()});
    EXPECT_EQ(r.code, 0) << r.err;
    return to;
}

// Every packet of every stream with its time and a digest of its bytes.
std::string packets(const fs::path& file) {
    // framemd5 prints one line per packet, so equal text means the same packets at the same times.
    auto r = run({"ffmpeg", "-v", "error", "-i", file.string(), "-map", "0", "-c", "copy", "-f", "framemd5", "-"});
    EXPECT_EQ(r.code, 0) << r.err;
    return r.out;
}

std::string bytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

bool all_key_frames(const std::vector<SeekPoint>& points) {
    return std::ranges::all_of(points, [](const SeekPoint& p) { return p.key_frame; });
}

TEST(SeekPoints, EveryPlaceARecordingNamesIsAKeyFrame) {
    testing::TempDir dir;
    const fs::path file = record(dir.path());
    auto points = read_seek_points(file);
    ASSERT_TRUE(points) << points.error().text();
    // A key frame every two seconds: fragments at 0, 2, 4 and 6 s, each named in the index.
    ASSERT_EQ(points->fragments.size(), 4u);
    EXPECT_EQ(points->index, points->fragments);
    EXPECT_TRUE(all_key_frames(points->fragments));
    EXPECT_NEAR(points->fragments[1].seconds, 2.0, 1e-6);
    EXPECT_FALSE(needs_mending(*points));

    const std::string before = bytes(file);
    auto mended = mend_seek_points(file);
    ASSERT_TRUE(mended) << mended.error().text();
    EXPECT_FALSE(*mended);
    EXPECT_EQ(bytes(file), before) << "a recording that needs nothing is left alone";
}

TEST(SeekPoints, AnOlderRecordingIsWrittenAnewWithTheSameStreams) {
    testing::TempDir dir;
    const fs::path made = record(dir.path());
    fs::create_directory(dir.path() / "take");
    const fs::path file = with_half_second_fragments(made, dir.path() / "take" / "screen.mov");
    ::chmod(file.c_str(), 0640);
    auto old = read_seek_points(file);
    ASSERT_TRUE(old) << old.error().text();
    // Half-second fragments over seven seconds give more than ten index entries.
    EXPECT_GT(old->index.size(), 10u);
    EXPECT_FALSE(all_key_frames(old->index)) << "the index of older recordings names predicted pictures";
    ASSERT_TRUE(needs_mending(*old));
    const std::string streams = packets(file);

    auto mended = mend_seek_points(file);
    ASSERT_TRUE(mended) << mended.error().text();
    EXPECT_TRUE(*mended);
    auto now = read_seek_points(file);
    ASSERT_TRUE(now) << now.error().text();
    EXPECT_FALSE(now->index.empty());
    EXPECT_TRUE(all_key_frames(now->index));
    EXPECT_TRUE(all_key_frames(now->fragments));
    EXPECT_EQ(packets(file), streams) << "every picture and sound packet kept, at its time";
    EXPECT_EQ(fs::status(file).permissions(), fs::perms(0640));
    EXPECT_FALSE(fs::exists(mending_file(file)));
    // Done once: the mended file needs nothing more.
    EXPECT_FALSE(*mend_seek_points(file));
}

TEST(SeekPoints, AnOlderRecordingCutShortKeepsItsWholeFragments) {
    testing::TempDir dir;
    const fs::path made = record(dir.path());
    fs::create_directory(dir.path() / "take");
    const fs::path file = with_half_second_fragments(made, dir.path() / "take" / "screen.mov");
    // A killed recorder: no index at the end, and the last fragment only half written.
    const std::string whole = bytes(file);
    const auto mfra = whole.rfind("mfra");
    ASSERT_NE(mfra, std::string::npos);
    const auto last = whole.rfind("moof");
    // Cuts halfway between the last fragment header and the index, so the last fragment is partial
    // and the index is gone.
    fs::resize_file(file, (last + mfra) / 2);
    auto old = read_seek_points(file);
    ASSERT_TRUE(old) << old.error().text();
    EXPECT_TRUE(old->index.empty());
    ASSERT_TRUE(needs_mending(*old));

    ASSERT_TRUE(*mend_seek_points(file));
    auto now = read_seek_points(file);
    EXPECT_TRUE(all_key_frames(now->index));
    auto length = run({"ffprobe", "-v", "error", "-select_streams", "v", "-count_packets", "-show_entries",
                       "stream=nb_read_packets", "-of", "csv=p=0", file.string()});
    const int pictures = std::stoi(length.out);
    // A partial half-second fragment loses at most 15 of the 210 pictures, and loses at least one.
    EXPECT_GE(pictures, kSeconds * int(kFps) - int(kFps) / 2);
    EXPECT_LT(pictures, kSeconds * int(kFps));
}

TEST(SeekPoints, AMendThatCannotFinishLeavesTheRecordingAsItWas) {
    testing::TempDir dir;
    const fs::path made = record(dir.path());
    fs::create_directory(dir.path() / "take");
    const fs::path file = with_half_second_fragments(made, dir.path() / "take" / "screen.mov");
    const std::string before = bytes(file);
    // The mend's own file cannot be made: something of that name is in the way.
    fs::create_directories(mending_file(file) / "in the way");
    auto mended = mend_seek_points(file);
    ASSERT_FALSE(mended);
    EXPECT_NE(mended.error().text().find("Making the recording seekable"), std::string::npos) << mended.error().text();
    EXPECT_EQ(bytes(file), before);

    // A half-written mend left by a killed program is dropped, and the mend done again.
    fs::remove_all(mending_file(file));
    // A stale regular file, which the mend's own remove clears before the mend starts.
    std::ofstream(mending_file(file)) << "half of a file";
    ASSERT_TRUE(*mend_seek_points(file));
    EXPECT_FALSE(fs::exists(mending_file(file)));
    EXPECT_TRUE(all_key_frames(read_seek_points(file)->index));
}

TEST(SeekPoints, FilesThatAreNotFragmentedOrNotVideoHaveNone) {
    testing::TempDir dir;
    const fs::path plain = dir.path() / "plain.mp4";
    auto r = run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=1", "-c:v",
                  "libx264", plain.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    const fs::path junk = dir.path() / "junk.mov";
    // The first size word read is 0x7f7f7f7f, far past the end of the file, so the walk stops at
    // once.
    std::ofstream(junk) << std::string(1000, '\x7f');
    for (const fs::path& file : {plain, junk}) {
        auto points = read_seek_points(file);
        ASSERT_TRUE(points) << file;
        EXPECT_TRUE(points->index.empty() && points->fragments.empty()) << file;
        EXPECT_FALSE(*mend_seek_points(file)) << file;
    }
    // A missing file is an error, unlike a file that simply has no seek points.
    EXPECT_FALSE(read_seek_points(dir.path() / "missing.mov"));
}

}  // namespace
}  // namespace pellumo
