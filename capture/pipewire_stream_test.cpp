/*
 * Runs PipeWireStream against a test picture source on a private PipeWire server. Each of four
 * pixel formats must arrive as BGRA at the source's size, and the cursor metadata must show up as
 * the stream's pointer. A size change must end the stream with a message, and opening an absent
 * node must fail with an explained error.
 */
#include "capture/pipewire_stream.h"

#include <gtest/gtest.h>
#include <spa/param/video/raw.h>

#include <chrono>
#include <thread>

#include "capture/testing/picture_source.h"
#include "capture/testing/wayland_rig.h"

namespace pellumo {
namespace {

using testing::PictureSource;
using namespace std::chrono_literals;

// PipeWire on a bus of its own, as a desktop has it.
struct Rig {
    // Members are built in this order, so the folder exists before the bus and server that use its
    // path; they are torn down in reverse.
    testing::TempDir dir;
    testing::SessionBus bus{dir.path()};
    testing::PipeWireServer pipewire{dir.path()};
};

// Waits (up to a generous limit, for a busy machine) until the condition holds.
template <class F>
bool eventually(F condition) {
    // 400 tries 25 ms apart come to about ten seconds, with one last check after the final sleep.
    for (int i = 0; i < 400; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(25ms);
    }
    return condition();
}

TEST(PipeWireStream, TakesEachPixelFormatAsBgra) {
    Rig rig;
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
        // A 48×32 picture filled with this one pixel, in the case's format.
        PictureSource source(c.format, 48, 32, c.pixel);
        auto stream = PipeWireStream::open(platform::Fd(), source.node(), 30, 20s);
        ASSERT_TRUE(stream) << c.name << ": " << stream.error().text();
        EXPECT_EQ((*stream)->width(), 48u) << c.name;
        EXPECT_EQ((*stream)->height(), 32u) << c.name;
        ASSERT_TRUE(eventually([&] { return (*stream)->pictures() > 0; })) << c.name;
        bool seen = (*stream)->with_latest([&](const Frame& f) {
            ASSERT_EQ(f.width, 48u);
            // A stride of exactly four bytes a pixel: the rows carry no padding.
            ASSERT_EQ(f.stride, 48u * 4);
            // Offsets of the first pixel, the last pixel of the top row, and column 20 of the
            // bottom row.
            for (std::size_t at : {std::size_t(0), std::size_t(47 * 4), std::size_t(31 * 48 * 4 + 20 * 4)}) {
                // Every case stores the same colour, so the RGB-ordered formats must come out with
                // red and blue swapped; the fourth byte is not checked.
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
    EXPECT_FALSE((*stream)->pointer()) << "no pointer before the source tells of one";

    source.move_pointer(40, 12, 3, 4);
    EXPECT_TRUE(eventually([&] { return (*stream)->pointer() == StreamPointer{40, 12, 3, 4}; }));
    source.move_pointer(-5, 47, 0, 0);
    EXPECT_TRUE(eventually([&] { return (*stream)->pointer() == StreamPointer{-5, 47, 0, 0}; }))
        << "a pointer off the picture is kept as it is";
}

TEST(PipeWireStream, EndsWhenTheSizeChanges) {
    Rig rig;
    PictureSource source(SPA_VIDEO_FORMAT_BGRx, 64, 48, {1, 2, 3, 0});
    auto stream = PipeWireStream::open(platform::Fd(), source.node(), 30, 20s);
    ASSERT_TRUE(stream) << stream.error().text();
    ASSERT_TRUE(eventually([&] { return (*stream)->pictures() > 0; }));
    // The new size must end the stream rather than be taken up.
    source.resize(32, 48);
    ASSERT_TRUE(eventually([&] { return (*stream)->ended().has_value(); }));
    EXPECT_EQ((*stream)->ended()->text(), "The monitor's size changed");
    EXPECT_EQ((*stream)->width(), 64u) << "the picture keeps the size the take began with";
}

TEST(PipeWireStream, NamesANodeThatIsNotThere) {
    Rig rig;
    // The rig has no source at node 4000, and a shorter wait keeps this failing case quick.
    auto stream = PipeWireStream::open(platform::Fd(), 4000, 30, 3s);
    ASSERT_FALSE(stream);
    EXPECT_FALSE(stream.error().text().empty());
}

}  // namespace
}  // namespace pellumo
