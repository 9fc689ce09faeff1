/*
 * Checks the converter against hand-worked numbers: the rate choice, scaling and truncation to 16
 * bits, and the frame held back at each buffer's end. It also covers dropped partial frames and
 * resampling down by two or up by three across unevenly cut buffers.
 */
#include "capture/pcm.h"

#include <gtest/gtest.h>

#include <cmath>

namespace pellumo {
namespace {

// Rebuilds the signed samples from the chunk's little-endian byte pairs.
std::vector<std::int16_t> samples_of(const SoundChunk& chunk) {
    std::vector<std::int16_t> out(chunk.size() / 2);
    for (std::size_t k = 0; k < out.size(); ++k) out[k] = std::int16_t(chunk[2 * k] | (chunk[2 * k + 1] << 8));
    return out;
}

TEST(OutputRate, KeepsOnly44100) {
    struct Case {
        std::uint32_t device, out;
    } cases[] = {{44100, 44100}, {48000, 48000}, {96000, 48000}, {32000, 48000}, {16000, 48000}, {22050, 48000}};
    for (auto [device, out] : cases) EXPECT_EQ(output_rate(device), out) << device;
}

TEST(PcmConverter, MonoBecomesTwoEqualChannelsOneFrameEach) {
    PcmConverter c(48000, 1);
    // 16384 is 0.5, and 0.5 × 32767 = 16383.5 truncates to 16383; -32768 is -1.0 and so gives
    // -32767.
    const std::int16_t in[] = {0, 16384, -16384, 32767, -32768};
    auto out = samples_of(c.convert(std::span(in)));
    // The last frame of a buffer comes out at the start of the next one.
    EXPECT_EQ(out, (std::vector<std::int16_t>{0, 0, 16383, 16383, -16383, -16383, 32766, 32766}));
    const std::int16_t next[] = {0};
    EXPECT_EQ(samples_of(c.convert(std::span(next))), (std::vector<std::int16_t>{-32767, -32767}));
}

TEST(PcmConverter, Stereo44100PassesThroughAsSixteenBits) {
    PcmConverter c(44100, 2);
    EXPECT_EQ(c.rate(), 44100u);
    const float in[] = {0.5f, -0.25f, 0.0f, 1.0f, -1.0f, 0.125f};
    auto out = samples_of(c.convert(std::span(in)));
    // Three frames give two at ratio 1; -0.25 × 32767 = -8191.75 truncates to -8191.
    EXPECT_EQ(out, (std::vector<std::int16_t>{16383, -8191, 0, 32767}));
}

TEST(PcmConverter, ClampsFloatsBeforeScaling) {
    PcmConverter c(48000, 2);
    const float in[] = {1.5f, -1.5f, 0, 0};
    EXPECT_EQ(samples_of(c.convert(std::span(in))), (std::vector<std::int16_t>{32767, -32767}));
}

TEST(PcmConverter, IgnoresATrailingIncompleteFrameAndEmptyBuffers) {
    PcmConverter c(48000, 2);
    // The seventh sample is an incomplete frame and is dropped.
    const std::int16_t seven[] = {1, 2, 3, 4, 5, 6, 7};
    EXPECT_EQ(c.convert(std::span(seven)).size(), 2u * 4);  // 3 frames, the last waits for the next buffer
    // One sample is no whole frame, so nothing comes out and the held frame stays as it was.
    const std::int16_t none[] = {9};
    EXPECT_TRUE(c.convert(std::span(none)).empty());
    const std::int16_t two[] = {8, 9};
    auto out = samples_of(c.convert(std::span(two)));
    ASSERT_EQ(out.size(), 2u);  // the held frame (5, 6) of the first buffer, then (8, 9) waits
    // Read at position -1 with fraction 0, which is the held frame alone.
    EXPECT_EQ(out[0], std::int16_t(std::int32_t(5.0f / 32768 * 32767)));
}

TEST(PcmConverter, HalvesA96000StreamByTakingEverySecondFrame) {
    PcmConverter c(96000, 1);
    std::vector<float> ramp(9);
    for (std::size_t k = 0; k < ramp.size(); ++k) ramp[k] = float(k) / 16;
    // At ratio 2 the loop stops at p = 8, since it needs a frame after that one, and position_
    // becomes -1.
    auto out = samples_of(c.convert(std::span<const float>(ramp)));
    ASSERT_EQ(out.size(), 8u);  // positions 0, 2, 4, 6
    for (int k = 0; k < 4; ++k) EXPECT_EQ(out[2 * k], std::int16_t(float(2 * k) / 16 * 32767)) << k;
}

TEST(PcmConverter, Spreads16000OverThreeFramesAcrossBuffers) {
    PcmConverter c(16000, 1);
    // One continuous ramp cut into uneven buffers gives the same output as in one piece.
    std::vector<float> ramp(31);
    for (std::size_t k = 0; k < ramp.size(); ++k) ramp[k] = float(k) / 64;
    std::vector<std::int16_t> pieces;
    // Ratio 1/3 yields three output frames per input frame, and the loop stops before position 30,
    // the last frame, giving 90 frames.
    for (auto [from, to] : {std::pair{0, 4}, {4, 5}, {5, 17}, {17, 31}}) {
        auto out = samples_of(c.convert(std::span<const float>(ramp).subspan(from, to - from)));
        pieces.insert(pieces.end(), out.begin(), out.end());
    }
    ASSERT_EQ(pieces.size(), 2u * 90);  // positions 0, 1/3, ..., 29 2/3
    // A tolerance of one step absorbs float rounding of the fractional positions.
    for (int k = 0; k < 90; ++k) EXPECT_NEAR(pieces[2 * k], (k / 3.0) / 64 * 32767, 1.0) << k;
}

}  // namespace
}  // namespace pellumo
