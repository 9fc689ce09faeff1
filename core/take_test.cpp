/*
 * Checks the file names of a take folder and how `load_take` reads the "testdata" folders: one
 * whole take, one without a pointer log, one missing.
 */
#include "core/take.h"

#include <gtest/gtest.h>

namespace pellumo {
namespace {

TEST(TakeFiles, NameTheFilesOfTheFolder) {
    // A folder name with spaces and dots is joined as it stands.
    const TakeFiles take{"lib/2025-03-07 14.05.09"};
    EXPECT_EQ(take.screen(), "lib/2025-03-07 14.05.09/screen.mov");
    EXPECT_EQ(take.project(), "lib/2025-03-07 14.05.09/project.json");
    EXPECT_EQ(take.events(), "lib/2025-03-07 14.05.09/events.json");
    EXPECT_EQ(take.loudness(), "lib/2025-03-07 14.05.09/loudness.json");
    EXPECT_EQ(take.pointer_journal(), "lib/2025-03-07 14.05.09/pointer.journal");
}

// "testdata/take" holds a 64-pixel-wide project with one zoom and a log with one click at 1.25 s.
TEST(LoadTake, ReadsTheProjectAndThePointerLog) {
    const auto take = load_take(TakeFiles{"testdata/take"});
    ASSERT_TRUE(take) << take.error().text();
    EXPECT_EQ(take->project.width, 64u);
    EXPECT_EQ(take->project.zooms.size(), 1u);
    ASSERT_EQ(take->log.clicks.size(), 1u);
    EXPECT_EQ(take->log.clicks[0].t, 1.25);
}

TEST(LoadTake, AMissingLogIsAnEmptyOneAndAMissingProjectAnError) {
    const auto without_log = load_take(TakeFiles{"testdata/take-without-log"});
    ASSERT_TRUE(without_log) << without_log.error().text();
    EXPECT_EQ(without_log->project.duration, 10.5);
    // Without "events.json" the log is empty in both its lists, not an error.
    EXPECT_TRUE(without_log->log.clicks.empty());
    EXPECT_TRUE(without_log->log.cursor.empty());

    const auto missing = load_take(TakeFiles{"testdata/no such take"});
    ASSERT_FALSE(missing);
    // A missing project gives exactly the error `Project::load` gives, with nothing added by
    // `load_take`.
    EXPECT_EQ(missing.error().text(), Project::load("testdata/no such take/project.json").error().text());
}

}  // namespace
}  // namespace pellumo
