/*
 * Tests parse_range three ways: against a table of header texts and sizes, without a header, and
 * by replaying saved fuzzer inputs through the fuzzer's own entry point, which aborts on any range
 * outside the file.
 */
#include "app/media_range.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

// Declared here because the test calls the fuzzer entry directly to replay inputs.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace pellumo {
namespace {

constexpr auto none = std::nullopt;

// Among the cases, "  bytes= 7 - 8 , x" shows trimming around every part. With total UINT64_MAX,
// the last offset is UINT64_MAX - 1, so "18446744073709551614-" gives a one-byte range. The number
// 18446744073709551615 itself parses and is clamped to 999.
TEST(ParseRange, ServesTheFirstRangeClampedToTheFile) {
    struct Case {
        const char* text;
        uint64_t total;
        std::optional<ByteRange> range;
    } cases[] = {
        {"bytes=0-", 1000, ByteRange{0, 999}},
        {"bytes=-100", 1000, ByteRange{900, 999}},
        {"bytes=-1000", 1000, ByteRange{0, 999}},
        {"bytes=-5000", 1000, ByteRange{0, 999}},
        {"bytes=500-2000", 1000, ByteRange{500, 999}},
        {"bytes=0-9,20-29", 1000, ByteRange{0, 9}},
        {"bytes=999-999", 1000, ByteRange{999, 999}},
        {"bytes=+5-+9", 1000, ByteRange{5, 9}},
        {"  bytes= 7 - 8 , x", 1000, ByteRange{7, 8}},
        {"bytes=0-18446744073709551615", 1000, ByteRange{0, 999}},
        {"bytes=18446744073709551614-", UINT64_MAX, ByteRange{UINT64_MAX - 1, UINT64_MAX - 1}},
        {"bytes=-0", 1000, none},
        {"bytes=1000-", 1000, none},
        {"bytes=5-3", 1000, none},
        {"bytes=-", 1000, none},
        {"bytes=", 1000, none},
        {"bytes=5", 1000, none},
        {"bytes=abc-", 1000, none},
        {"bytes=1-x", 1000, none},
        {"bytes=+-5", 1000, none},
        {"bytes=-+", 1000, none},
        {"bytes=-5-", 1000, none},
        {"bytes=0x10-", 1000, none},
        {"bytes=18446744073709551616-", 1000, none},
        {"bytes=0-18446744073709551616", 1000, none},
        {"items=0-9", 1000, none},
        {"Bytes=0-9", 1000, none},
        {"bytes 0-9", 1000, none},
        {"", 1000, none},
        {"bytes=0-", 0, none},
    };
    // Each case is bound by value, and its text converts to the optional string_view parameter.
    for (auto [text, total, range] : cases)
        EXPECT_EQ(parse_range(text, total), range) << '"' << text << "\" of " << total;
}

TEST(ParseRange, NoHeaderMeansTheWholeFileUnlessItIsEmpty) {
    EXPECT_EQ(parse_range(none, 1000), (ByteRange{0, 999}));
    EXPECT_EQ(parse_range(none, 1), (ByteRange{0, 0}));
    EXPECT_EQ(parse_range(none, 0), none);
}

// The fuzzer's seeds and every crash it found stay fixed cases of the parser.
TEST(ParseRange, FuzzFixturesHoldTheirPromises) {
    int replayed = 0;
    // The path is relative to the working directory, and std::filesystem throws if the directory
    // is missing.
    for (const auto& entry : std::filesystem::directory_iterator("testdata/fuzz")) {
        // Only files prefixed "range-" belong to this parser.
        if (!entry.path().filename().string().starts_with("range-")) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string input{std::istreambuf_iterator<char>(in), {}};
        SCOPED_TRACE(entry.path().string());
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
        ++replayed;
    }
    // This fails if no fixture was found, rather than passing with nothing replayed.
    EXPECT_GT(replayed, 0);
}

}  // namespace
}  // namespace pellumo
