/*
 * Tests PipeWireStream against a PictureSource that feeds a private PipeWire server. The tests
 * cover conversion of four pixel formats to BGRA, tracking of the cursor metadata, the pointer log
 * a PointerSampler builds from it, the end of the stream on a size change, and failure on a node
 * that is absent. Each test builds a Rig first, so the server is up before the source and the
 * stream connect. Pictures and metadata arrive on PipeWire's own thread, so every check that
 * follows an action polls through eventually rather than reading once.
 */
#include "capture/wayland/pipewire_stream.h"

#include <gtest/gtest.h>
#include <spa/param/video/raw.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "capture/pointer.h"
#include "testing/picture_source.h"
#include "testing/wayland_rig.h"

namespace pellumo {
namespace {

using testing::PictureSource;
using namespace std::chrono_literals;

// PipeWire on a bus of its own, as a desktop has it.
struct Rig {
    // Members are built in declaration order, so the temporary directory exists before the bus and
    // the server use its path, and they are torn down in reverse.
    testing::TempDir dir;
    testing::SessionBus bus{dir.path()};
    testing::PipeWireServer pipewire{dir.path()};
};

// Waits (up to a generous limit, for a busy machine) until the condition holds.
template <class F>
bool eventually(F condition) {
    // 400 tries at 25 ms each wait about ten seconds before giving up.
    for (int i = 0; i < 400; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(25ms);
    }
    // One last check after the final sleep, so a condition that came true during that sleep still
    // counts.
    return condition();
}

TEST(PipeWireStream, TakesEachPixelFormatAsBgra) {
    Rig rig;
    // Every case spells the same colour in its own byte order (blue 0x10, green 0x80, red 0xf0),
    // so the same BGRA checks below hold for all four.
    struct Case {
        spa_video_format format;
        std::array<std::uint8_t, 4> pixel;  // in memory
        const char* name;
    } cases[] = {
        {SPA_VIDEO_FORMAT_BGRx, {0x10, 0x80, 0xf0, 0x00}, "BGRx"},
        {SPA_VIDEO_FORMAT_BGRA, {0x10, 0x80, 0xf0, 0xff}, "BGRA"},
        {SPA_VIDEO_FORMAT_RGBx, {0xf0, 0x80, 0x10, 0x00}, "RGBx"},
        {SPA_VIDEO_FORMAT_RGBA, {0xf0, 0x80, 0x10, 0xff}, "RGBA"},
    };
    for (const auto& c : cases) {
        PictureSource source(c.format, 48, 32, c.pixel);
        auto stream = PipeWireStream::open(platform::Fd(), source.node(), 30, 20s);
        ASSERT_TRUE(stream) << c.name << ": " << stream.error().text();
        EXPECT_EQ((*stream)->width(), 48u) << c.name;
        EXPECT_EQ((*stream)->height(), 32u) << c.name;
        ASSERT_TRUE(eventually([&] { return (*stream)->pictures() > 0; })) << c.name;
        bool seen = (*stream)->with_latest([&](const Frame& f) {
            ASSERT_EQ(f.width, 48u);
            // 48 pixels at 4 bytes each gives 192 bytes, so rows come with no padding.
            ASSERT_EQ(f.stride, 48u * 4);
            // The offsets are the first pixel, the last pixel of row 0 (47*4 = 188) and pixel 20
            // of the last row (31*192 + 80 = 6032). A wrong stride or wrong row order would move
            // these bytes.
            for (std::size_t at : {std::size_t(0), std::size_t(47 * 4), std::size_t(31 * 48 * 4 + 20 * 4)}) {
                EXPECT_EQ(f.bgra[at + 0], 0x10) << c.name << " blue at " << at;
                EXPECT_EQ(f.bgra[at + 1], 0x80) << c.name << " green at " << at;
                EXPECT_EQ(f.bgra[at + 2], 0xf0) << c.name << " red at " << at;
            }
        });
        EXPECT_TRUE(seen) << c.name;
        EXPECT_FALSE((*stream)->ended()) << c.name;
    }
}

TEST(PipeWireStream, FollowsThePointerInTheCursorMetadata) {
    Rig rig;
    PictureSource source(SPA_VIDEO_FORMAT_BGRx, 64, 48, {0, 0, 0, 0});
    auto stream = PipeWireStream::open(platform::Fd(), source.node(), 30, 20s);
    ASSERT_TRUE(stream) << stream.error().text();
    ASSERT_TRUE(eventually([&] { return (*stream)->pictures() > 0; }));
    // Pictures are already arriving here, yet there is no pointer until move_pointer sends
    // metadata.
    EXPECT_FALSE((*stream)->pointer()) << "no pointer before the source tells of one";

    source.move_pointer(40, 12, 3, 4);
    EXPECT_TRUE(eventually([&] { return (*stream)->pointer() == StreamPointer{40, 12, 3, 4}; }));
    // An x of -5 lies left of the 64-wide picture.
    source.move_pointer(-5, 47, 0, 0);
    EXPECT_TRUE(eventually([&] {
        return (*stream)->pointer() == StreamPointer{-5, 47, 0, 0};
    })) << "a pointer off the picture is kept as it is";
}

TEST(PipeWireStream, ItsCursorMetadataMakesThePointerLog) {
    Rig rig;
    PictureSource source(SPA_VIDEO_FORMAT_BGRx, 64, 48, {0, 0, 0, 0});
    auto opened = PipeWireStream::open(platform::Fd(), source.node(), 30, 20s);
    ASSERT_TRUE(opened) << opened.error().text();
    // Moved into a shared_ptr because stream_pointer_reader takes shared ownership of the stream.
    std::shared_ptr<PipeWireStream> stream = std::move(*opened);
    source.move_pointer(16, 12, 1, 1);
    ASSERT_TRUE(eventually([&] { return stream->pointer().has_value(); }));

    // Counts the sampler's reads, so the test knows when it has looked.
    struct Counted final : PointerReader {
        std::unique_ptr<PointerReader> inner;
        // The counter is shared and atomic, so the test can load it while the sampler owns the
        // reader.
        std::shared_ptr<std::atomic<int>> reads;
        std::optional<PointerState> read() override {
            auto p = inner->read();
            ++*reads;
            return p;
        }
    };
    auto reads = std::make_shared<std::atomic<int>>(0);
    auto counted = std::make_unique<Counted>();
    counted->inner = stream_pointer_reader(stream, nullptr);
    counted->reads = reads;
    PointerSampler sampler(std::move(counted));
    // Waits for two more reads after the current count, so at least one complete read starts after
    // whatever came before.
    auto read_twice_more = [&] {
        const int now = reads->load();
        return eventually([&] { return reads->load() >= now + 2; });
    };
    ASSERT_TRUE(read_twice_more());
    // Taken after the sampler has read the first position, so that position predates first_frame
    // and is logged at t 0.
    const Instant first_frame = std::chrono::steady_clock::now();
    source.move_pointer(48, 36, 1, 1);
    ASSERT_TRUE(eventually([&] { return stream->pointer() == StreamPointer{48, 36, 1, 1}; }));
    ASSERT_TRUE(read_twice_more());
    sampler.raise_stop();
    // Fractions of the 64x48 monitor: 16/64 and 12/48 give 0.25; 48/64 and 36/48 give 0.75.
    const EventLog log = build_event_log(sampler.wait(), first_frame, MonitorRect{0, 0, 64, 48});

    // The position before the first frame at 0, then the move, as fractions of the picture.
    ASSERT_GE(log.cursor.size(), 2u);
    EXPECT_EQ(log.cursor.front().t, 0.0);
    EXPECT_FLOAT_EQ(log.cursor.front().x, 0.25f);
    EXPECT_FLOAT_EQ(log.cursor.front().y, 0.25f);
    EXPECT_FLOAT_EQ(log.cursor.back().x, 0.75f);
    EXPECT_FLOAT_EQ(log.cursor.back().y, 0.75f);
    EXPECT_TRUE(log.clicks.empty()) << "no buttons are read without input devices";
}

TEST(PipeWireStream, EndsWhenTheSizeChanges) {
    Rig rig;
    PictureSource source(SPA_VIDEO_FORMAT_BGRx, 64, 48, {1, 2, 3, 0});
    auto stream = PipeWireStream::open(platform::Fd(), source.node(), 30, 20s);
    ASSERT_TRUE(stream) << stream.error().text();
    ASSERT_TRUE(eventually([&] { return (*stream)->pictures() > 0; }));
    // Shrinks the width from 64 to 32 while the height stays 48.
    source.resize(32, 48);
    ASSERT_TRUE(eventually([&] { return (*stream)->ended().has_value(); }));
    EXPECT_EQ((*stream)->ended()->text(), "The monitor's size changed");
    EXPECT_EQ((*stream)->width(), 64u) << "the picture keeps the size the take began with";
}

TEST(PipeWireStream, NamesANodeThatIsNotThere) {
    Rig rig;
    // A short limit, so failing on the absent node 4000 takes at most 3 s.
    auto stream = PipeWireStream::open(platform::Fd(), 4000, 30, 3s);
    ASSERT_FALSE(stream);
    EXPECT_FALSE(stream.error().text().empty());
}

}  // namespace
}  // namespace pellumo
