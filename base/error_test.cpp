/*
 * Tests the order of Error's context chain, that its kind survives contexts, and how TRY and
 * TRY_CONTEXT pass values on or return early. Small digit-parsing helpers exercise both macros.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace pellumo {
namespace {

Result<int> parse_digit(char c) {
    if (c < '0' || c > '9') return fail(std::string("Not a digit: ") + c);
    return c - '0';
}

// The first failing TRY returns, so for 'x' and 'y' only the error about 'x' comes back.
Result<int> sum_of(char a, char b) { return TRY(parse_digit(a)) + TRY(parse_digit(b)); }

// On success the value passes through unchanged; on failure the error gains the outer context.
Result<int> read_setting(char c) { return TRY_CONTEXT(parse_digit(c), "Reading the setting"); }

TEST(Error, ContextsReadOutermostFirst) {
    const Error e = Error("No such file").context("Reading the project").context("Opening the take");
    EXPECT_EQ(e.text(), "Opening the take: Reading the project: No such file");
    EXPECT_EQ(e.root(), "No such file");
    EXPECT_EQ(e.chain().front(), "Opening the take");
}

// A cancel is told from a failure by its kind, through any contexts, and never by its words.
TEST(Error, KindSurvivesContexts) {
    EXPECT_TRUE(cancelled_error().context("Downloading ffmpeg").cancelled());
    EXPECT_EQ(cancelled_error().context("Downloading ffmpeg").text(), "Downloading ffmpeg: Cancelled");
    // The same words with the default kind are a Failure, and == compares kinds as well as chains,
    // so the two errors differ.
    EXPECT_FALSE(Error("Cancelled").cancelled());
    EXPECT_NE(Error("Cancelled"), cancelled_error());
}

TEST(Try, PassesValuesOnAndReturnsTheFirstError) {
    EXPECT_EQ(sum_of('2', '3'), 5);
    EXPECT_EQ(sum_of('x', 'y').error().text(), "Not a digit: x");
    EXPECT_EQ(read_setting('7'), 7);
    EXPECT_EQ(read_setting('?').error().text(), "Reading the setting: Not a digit: ?");
}

}  // namespace
}  // namespace pellumo
