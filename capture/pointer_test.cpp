#include "capture/pointer.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cstdlib>

#include <fstream>
#include <thread>

#include "testing/rigs.h"

namespace pellumo {
namespace {

using std::chrono::milliseconds;
using testing::run;

const Instant t0 = Instant() + std::chrono::hours(1);

TEST(BuildEventLog, StartsWithTheLastPositionBeforeTheFirstFrame) {
    RawPointerLog raw;
    raw.samples = {{t0 - milliseconds(30), 100, 100},
                   {t0 - milliseconds(10), 200, 150},
                   {t0 + milliseconds(250), 300, 450},
                   {t0 + milliseconds(1500), -60, 1200}};
    raw.clicks = {{t0 - milliseconds(5), 200, 150, Button::Left},  // held when the recording began
                  {t0, 200, 150, Button::Right},
                  {t0 + milliseconds(1250), 300, 450, Button::Left}};
    const MonitorRect monitor{-100, 0, 401, 300};  // a monitor left of the primary one, odd width
    EventLog log = build_event_log(raw, t0, monitor);
    EXPECT_EQ(log.cursor,
              (std::vector<CursorSample>{
                  {0.0, float(300 / 401.0), 0.5f}, {0.25, float(400 / 401.0), 1.5f}, {1.5, float(40 / 401.0), 4.0f}}));
    EXPECT_EQ(log.clicks, (std::vector<Click>{{0.0, float(300 / 401.0), 0.5f, Button::Right},
                                              {1.25, float(400 / 401.0), 1.5f, Button::Left}}));
}

TEST(BuildEventLog, KeepsNothingFromBeforeButTheLastPosition) {
    RawPointerLog raw;
    raw.samples = {{t0 - milliseconds(10), 50, 50}};
    raw.clicks = {{t0 - milliseconds(10), 50, 50, Button::Left}};
    EventLog log = build_event_log(raw, t0, MonitorRect{0, 0, 100, 100});
    EXPECT_EQ(log.cursor, (std::vector<CursorSample>{{0.0, 0.5f, 0.5f}}));
    EXPECT_TRUE(log.clicks.empty());
    EXPECT_EQ(build_event_log({}, t0, MonitorRect{0, 0, 100, 100}), EventLog{});
}

// A take that ends before the sampler stopped (where the user began to stop) keeps nothing after its end.
TEST(BuildEventLog, KeepsNothingAfterTheEnd) {
    RawPointerLog raw;
    raw.samples = {{t0 - milliseconds(10), 0, 0},
                   {t0 + milliseconds(500), 10, 10},
                   {t0 + milliseconds(1000), 20, 20},
                   {t0 + milliseconds(1001), 90, 5}};
    raw.clicks = {{t0 + milliseconds(400), 10, 10, Button::Left},
                  {t0 + milliseconds(1000), 20, 20, Button::Left},
                  {t0 + milliseconds(1200), 90, 5, Button::Left}};
    const EventLog log = build_event_log(raw, t0, MonitorRect{0, 0, 100, 100}, t0 + milliseconds(1000));
    EXPECT_EQ(log.cursor, (std::vector<CursorSample>{{0.0, 0, 0}, {0.5, 0.1f, 0.1f}, {1.0, 0.2f, 0.2f}}));
    EXPECT_EQ(log.clicks, (std::vector<Click>{{0.4, 0.1f, 0.1f, Button::Left}, {1.0, 0.2f, 0.2f, Button::Left}}));
}

// A paused stretch is not in the take: nothing sampled or clicked in it, later times move earlier by its length, and a
// pointer moved while paused is where the take goes on.
TEST(BuildEventLog, LeavesThePausesOut) {
    RawPointerLog raw;
    raw.samples = {
        {t0 - milliseconds(10), 0, 0},     {t0 + milliseconds(500), 10, 10},
        {t0 + milliseconds(1200), 50, 50}, {t0 + milliseconds(1800), 60, 60},  // paused
        {t0 + milliseconds(2500), 70, 70}, {t0 + milliseconds(3000), 80, 80},  // paused, a second pause
        {t0 + milliseconds(3100), 90, 90},                                     // in the pause that lasts to the end
    };
    raw.clicks = {{t0 + milliseconds(500), 10, 10, Button::Left},
                  {t0 + milliseconds(1500), 50, 50, Button::Left},
                  {t0 + milliseconds(2500), 70, 70, Button::Right},
                  {t0 + milliseconds(3100), 90, 90, Button::Left}};
    const std::vector<Pause> pauses = {{t0 + milliseconds(1000), t0 + milliseconds(2000)},
                                       {t0 + milliseconds(2800), std::nullopt}};
    const EventLog log = build_event_log(raw, t0, MonitorRect{0, 0, 100, 100}, t0 + milliseconds(4000), pauses);
    EXPECT_EQ(log.cursor,
              (std::vector<CursorSample>{{0.0, 0, 0}, {0.5, 0.1f, 0.1f}, {1.0, 0.6f, 0.6f}, {1.5, 0.7f, 0.7f}}));
    EXPECT_EQ(log.clicks, (std::vector<Click>{{0.5, 0.1f, 0.1f, Button::Left}, {1.5, 0.7f, 0.7f, Button::Right}}));

    struct Case {
        int ms;
        double seconds;
        bool paused;
    } cases[] = {{500, 0.5, false},  {1000, 1.0, true}, {1999, 1.0, true}, {2000, 1.0, false},
                 {2500, 1.5, false}, {2800, 1.8, true}, {9000, 1.8, true}};
    for (auto [ms, seconds, paused] : cases) {
        EXPECT_NEAR(take_seconds(t0, pauses, t0 + milliseconds(ms)), seconds, 1e-9) << ms;
        EXPECT_EQ(is_paused(pauses, t0 + milliseconds(ms)), paused) << ms;
    }
}

TEST(SecondsBetween, CountsWholeSecondsAndNanoseconds) {
    EXPECT_DOUBLE_EQ(seconds_between(t0, t0 + std::chrono::nanoseconds(2'500'000'001)), 2.500000001);
    EXPECT_DOUBLE_EQ(seconds_between(t0, t0 - milliseconds(1500)), -1.5);
}

TEST(PointerJournal, ReadsBackWhatWasWrittenUpToALineCutShort) {
    testing::TempDir dir;
    const auto path = dir.path() / kPointerJournalFile;
    const MonitorRect monitor{-1920, 0, 1920, 1080};
    const RawSample a{t0 + milliseconds(5), -960.5, 540};
    const RawSample b{t0 + milliseconds(40), 12, 1079.25};
    const RawClick click{t0 + milliseconds(41), 12, 1079.25, Button::Right};
    {
        auto journal = PointerJournal::create(path, monitor);
        ASSERT_TRUE(journal) << journal.error().text();
        (*journal)->note(a);
        (*journal)->note_first_frame(t0 + milliseconds(10));
        (*journal)->note(b);
        (*journal)->note(click);
        (*journal)->note_pause({t0 + milliseconds(50), std::nullopt});
        (*journal)->note_pause({t0 + milliseconds(50), t0 + milliseconds(70)});
        (*journal)->note_pause({t0 + milliseconds(90), std::nullopt});
        EXPECT_TRUE(pointer_journal_in_use(path));
        (*journal)->flush();
    }
    EXPECT_FALSE(pointer_journal_in_use(path));
    // A recorder killed in the middle of a write.
    std::ofstream(path, std::ios::app) << "s 123456 7";

    auto read = read_pointer_journal(path);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read->monitor, monitor);
    EXPECT_EQ(read->first_frame, t0 + milliseconds(10));
    EXPECT_EQ(read->raw.samples, (std::vector<RawSample>{a, b}));
    EXPECT_EQ(read->raw.clicks, (std::vector<RawClick>{click}));
    EXPECT_EQ(read->pauses, (std::vector<Pause>{{t0 + milliseconds(50), t0 + milliseconds(70)},
                                                {t0 + milliseconds(90), std::nullopt}}));
    EXPECT_FALSE(read_pointer_journal(dir.path() / "missing"));
}

// The X server's pointer through the real reader, counting the sampler's reads: each step of a test waits until
// the sampler has looked after it, however long a busy machine keeps the sampler's thread waiting.
class CountedReader : public PointerReader {
public:
    CountedReader(std::unique_ptr<PointerReader> inner, std::shared_ptr<std::atomic<int>> reads)
        : inner_(std::move(inner)), reads_(std::move(reads)) {}
    std::optional<PointerState> read() override {
        auto state = inner_->read();
        reads_->fetch_add(1);
        return state;
    }
    bool over_own_window() override { return inner_->over_own_window(); }

private:
    std::unique_ptr<PointerReader> inner_;
    std::shared_ptr<std::atomic<int>> reads_;
};

// A read under way while the step was taken may have seen the state before it; the second one began after it.
void wait_for_two_reads(const std::atomic<int>& reads) {
    const int until = reads.load() + 2;
    while (reads.load() < until) std::this_thread::sleep_for(milliseconds(1));
}

struct CountedSampler {
    std::shared_ptr<std::atomic<int>> reads = std::make_shared<std::atomic<int>>(0);
    PointerSampler sampler;
    explicit CountedSampler(bool drop_own_clicks = false) : sampler(counted(reads), nullptr, drop_own_clicks) {}
    static std::unique_ptr<PointerReader> counted(std::shared_ptr<std::atomic<int>> reads) {
        auto reader = open_pointer_reader();
        EXPECT_TRUE(reader) << reader.error().text();
        return std::make_unique<CountedReader>(reader ? std::move(*reader) : nullptr, std::move(reads));
    }
    // Runs an xdotool step, then waits for the sampler to have seen it.
    void step(std::vector<std::string> xdotool) {
        xdotool.insert(xdotool.begin(), "xdotool");
        EXPECT_EQ(run(xdotool).code, 0);
        wait_for_two_reads(*reads);
    }
};

TEST(PointerSampler, LogsMovesOncePerPositionAndEachPressOnce) {
    testing::VirtualDisplay display(320, 200);
    ASSERT_EQ(run({"xdotool", "mousemove", "10", "20"}).code, 0);
    CountedSampler counted;
    auto& sampler = counted.sampler;
    wait_for_two_reads(*counted.reads);
    counted.step({"mousemove", "30", "40"});
    // A press held through several ticks is one click; the right button counts on its own.
    counted.step({"mousedown", "1"});
    wait_for_two_reads(*counted.reads);
    counted.step({"mousedown", "3"});
    counted.step({"mouseup", "3"});
    counted.step({"mouseup", "1"});
    sampler.raise_stop();
    RawPointerLog log = sampler.wait();

    ASSERT_EQ(log.samples.size(), 2u);
    EXPECT_EQ(std::pair(log.samples[0].x, log.samples[0].y), std::pair(10.0, 20.0));
    EXPECT_EQ(std::pair(log.samples[1].x, log.samples[1].y), std::pair(30.0, 40.0));
    ASSERT_EQ(log.clicks.size(), 2u);
    EXPECT_EQ(log.clicks[0].button, Button::Left);
    EXPECT_EQ(log.clicks[1].button, Button::Right);
    EXPECT_EQ(std::pair(log.clicks[1].x, log.clicks[1].y), std::pair(30.0, 40.0));
    EXPECT_LT(log.samples[1].t, log.clicks[0].t);
    EXPECT_LT(log.clicks[0].t, log.clicks[1].t);
}

// A press on a window of this very process (the recorder's window or tray menu) is the user working the recorder.
TEST(PointerSampler, LeavesOutPressesOnTheProgramsOwnWindows) {
    testing::VirtualDisplay display(320, 200);
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    ASSERT_FALSE(xcb_connection_has_error(c));
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    // Ours, in the top left quarter: a frame with a child, as a window manager and a toolkit make them.
    const xcb_window_t frame = xcb_generate_id(c), inner = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, frame, screen->root, 0, 0, 160, 100, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, 0, nullptr);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, inner, frame, 10, 10, 100, 60, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, 0, nullptr);
    xcb_map_window(c, inner);
    xcb_map_window(c, frame);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // the server has them

    CountedSampler counted(true);
    auto& sampler = counted.sampler;
    const auto click_at = [&](const char* x, const char* y) {
        counted.step({"mousemove", "--sync", x, y});
        counted.step({"mousedown", "1"});
        counted.step({"mouseup", "1"});
    };
    click_at("50", "40");    // on the inner window
    click_at("150", "90");   // on the frame alone
    click_at("250", "150");  // on the desktop
    sampler.raise_stop();
    const RawPointerLog log = sampler.wait();
    xcb_disconnect(c);

    ASSERT_EQ(log.clicks.size(), 1u);
    EXPECT_EQ(std::pair(log.clicks[0].x, log.clicks[0].y), std::pair(250.0, 150.0));
}

}  // namespace
}  // namespace pellumo
