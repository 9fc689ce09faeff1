// Files as a damaged disk, a hand edit or a hostile download leave them: every reader gives a value,
// the empty result its file prescribes, or an error naming the file; never a crash. How long each
// takes is measured by bench/hostile_bench.cpp, not here.
#include <cfloat>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/cursor.h"
#include "core/events.h"
#include "core/json_read.h"
#include "core/pauses.h"
#include "core/project.h"
#include "core/zoom.h"
#include "testing/scoped.h"

namespace pellumo {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;

// Opens in binary mode and truncates, so NUL bytes, a byte order mark and invalid UTF-8 reach the
// file exactly and nothing of the previous case stays behind; the temporary stream closes,
// flushing its text, at the end of the statement.
void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Reserves the whole length first, since the deep-nesting cases build tens of thousands of
// brackets.
std::string repeat(std::string_view piece, int times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// A sound document of each file with two holes: `@` for a 32-bit number the reader keeps, `%` for the
// value of a key it does not know.
struct Shape {
    // The file name the text is written under; read_number_of chooses the loader by it.
    const char* file;
    std::string text;
};
// Each case below runs against every shape, so every fault is tried on all three files; each text
// holds exactly one `@` and one `%`.
const Shape kShapes[] = {
    {"project.json",
     R"({"duration": 5, "width": 64, "height": 36, "zooms": [{"start": 0, "end": 1, "scale": @, "x": 0.5, "y": 0.5}], "later": %})"},
    {"events.json", R"({"cursor":[{"t":0.0,"x":@,"y":0.5}],"clicks":[],"later":%})"},
    {"loudness.json", R"({"window":0.05,"db":[@],"later":%})"},
};

// Replaces the first `@`, then the first `%`; `text` is a copy, so the shape stays whole for the
// next case.
std::string fill(std::string text, const std::string& number, const std::string& unknown) {
    text.replace(text.find('@'), 1, number);
    text.replace(text.find('%'), 1, unknown);
    return text;
}

// The 32-bit number a document read from the three files holds, or the error.
Result<float> read_number_of(const std::string& file, const fs::path& path) {
    // A failed load becomes this function's error before any member is read; `.at(0)` reads the
    // single item each shape's list holds.
    if (file == "project.json") return TRY(Project::load(path)).zooms.at(0).scale;
    if (file == "events.json") return TRY(EventLog::load(path)).cursor.at(0).x;
    return TRY(Loudness::load(path)).db.at(0);
}

TEST(HostileFiles, ReadAsValueOrAnErrorNamingTheFile) {
    // Keys spliced into the document's own object, after the unknown key's value.
    const std::string many_keys = [] {
        // The leading 0 is the unknown key's value, so the text reads "later":
        // 0,"k0":0,...,"k19999":0 and 20000 more keys join the document's own object, far past the
        // 16 at which Object::open turns to its hash set.
        std::string keys = "0";
        for (int i = 0; i < 20000; ++i) keys += ",\"k" + std::to_string(i) + "\":0";
        return keys;
    }();
    // Counting the document's object as level one, 5000 arrays go far past the limit of 64, while
    // the 63 arrays of the next case reach exactly 64 and still read.
    const std::string deep = repeat("[", 5000) + repeat("]", 5000);
    struct Case {
        const char* name;
        // The defaults give a sound document: 1.5 in the number's hole and 0 as the unknown key's
        // value.
        std::string number = "1.5", unknown = "0";
        std::string (*whole)(const std::string&) = nullptr;  // makes the whole text from the sound one
        const char* error = nullptr;                         // part of the error; nothing when it reads
        // 1.5 is exact at 32 bits, so EXPECT_EQ on the float holds. The midpoint between FLT_MAX
        // and 2^128 lies just above 3.40282356e38: that number rounds down to FLT_MAX, while
        // 3.4028236e38 rounds to infinity and is refused. 1e-400, and a 1 after 5000 zeros, lie
        // below the smallest double and read as 0.
        float value = 1.5f;
    } cases[] = {
        {.name = "sound"},
        {.name = "deep nesting", .unknown = deep, .error = "more than 64 levels of nested arrays and objects"},
        {.name = "just deep enough", .unknown = repeat("[", 63) + repeat("]", 63)},
        {.name = "many unknown keys", .unknown = many_keys},
        {.name = "a key given twice among many",
         .unknown = many_keys + ",\"k19999\":1",
         .error = "key \"k19999\" given twice"},
        {.name = "huge number", .number = "1e400", .error = "Number too big to be stored in double."},
        {.name = "huge number for 32 bits", .number = "1e39", .error = "1e39 is out of range"},
        {.name = "just above the 32-bit range", .number = "3.4028236e38", .error = "3.4028236e38 is out of range"},
        {.name = "top of the 32-bit range", .number = "3.4028235e38", .value = FLT_MAX},
        {.name = "just below the rounding to infinity", .number = "3.40282356e38", .value = FLT_MAX},
        {.name = "tiny number", .number = "1e-400", .value = 0},
        {.name = "long run of zeros", .number = "0." + std::string(5000, '0') + "1", .value = 0},
        {.name = "NaN text", .number = "NaN", .error = "Invalid value."},
        {.name = "Infinity text", .number = "-Infinity", .error = "Invalid value."},
        {.name = "wrong type", .number = "\"1.5\"", .error = "expected a number, found a string"},
        {.name = "null for a number", .number = "null", .error = "expected a number, found null"},
        {.name = "byte order mark",
         .whole = [](const std::string& t) { return "\xEF\xBB\xBF" + t; },
         .error = "line 1, column 1: "},
        {.name = "invalid UTF-8", .unknown = "\"\xC3\x28\"", .error = "Invalid encoding in string."},
        {.name = "NUL byte", .unknown = std::string("\"a\0b\"", 5), .error = "unexpected NUL byte"},
        {.name = "empty", .whole = [](const std::string&) { return std::string(); }, .error = "The document is empty."},
        {.name = "truncated",
         .whole = [](const std::string& t) { return t.substr(0, t.size() / 2); },
         .error = "line 1, column "},
        {.name = "a list for the document",
         .whole = [](const std::string&) { return std::string("[]"); },
         .error = "expected an object, found an array"},
    };
    // One directory serves all cases; each write replaces the file of the shape's name, so the
    // path in every error is the same.
    TempDir dir;
    for (const auto& shape : kShapes) {
        const fs::path path = dir.path() / shape.file;
        for (const auto& c : cases) {
            std::string text = fill(shape.text, c.number, c.unknown);
            // `whole` sees the filled text, so "truncated" halves a complete document and the byte
            // order mark goes in front of one.
            if (c.whole) text = c.whole(text);
            write(path, text);
            const std::string what = std::string(shape.file) + ", " + c.name;
            auto read = read_number_of(shape.file, path);
            if (!c.error) {
                ASSERT_TRUE(read) << what << ": " << read.error().text();
                EXPECT_EQ(*read, c.value) << what;
                continue;
            }
            ASSERT_FALSE(read) << what;
            const std::string error = read.error().text();
            // Every load error begins with the file's path and ": ", whichever stage of reading
            // failed.
            EXPECT_TRUE(error.starts_with(path.string() + ": ")) << what << ": " << error;
            EXPECT_NE(error.find(c.error), std::string::npos) << what << ": " << error;
        }
    }
}

// Each text fails in its own way: nesting too deep, an x beyond 32 bits, a byte order mark, or
// nothing at all. For every one, load_or_empty gives the empty log.
TEST(HostileFiles, EveryBrokenLogReadsAsNoLog) {
    TempDir dir;
    const fs::path path = dir.path() / "events.json";
    for (const std::string& text :
         {repeat("[", 50000), std::string("{\"cursor\":[{\"t\":0,\"x\":1e39,\"y\":0}],\"clicks\":[]}"),
          std::string("\xEF\xBB\xBF{\"cursor\":[],\"clicks\":[]}"), std::string()}) {
        write(path, text);
        // Only the first 40 bytes are printed on failure, since the first text is 50000 brackets.
        EXPECT_EQ(EventLog::load_or_empty(path), EventLog{}) << text.substr(0, 40);
    }
}

// What reads must save and read back to itself, at the edges of each member's precision.
TEST(HostileFiles, WhatReadsSavesAndReadsBack) {
    TempDir dir;
    // Three spellings near the top of the float range that all round to FLT_MAX, the smallest
    // subnormal float 1.4e-45, 1e-50 which rounds to zero at 32 bits, and negative zero.
    for (const char* scale : {"3.4028234e38", "3.4028235e38", "3.40282356e38", "1.4e-45", "1e-50", "-0.0"}) {
        // Besides the scale, every other member sits at an edge too: the longest duration allowed,
        // sizes written as a float and in exponent form, and start and end at the ends of a
        // double's range.
        const std::string text =
            std::string(
                R"({"duration": 86400, "width": 64.0, "height": 1e3, "zooms": [{"start": -1e308, "end": 1.7976931348623157e308, "scale": )") +
            scale + R"(, "x": -3.4028235e38, "y": 5e-324}]})";
        auto read = Project::parse(text);
        ASSERT_TRUE(read) << scale << ": " << read.error().text();
        // The round trip goes through a real file, so what save writes and what load reads must
        // agree to the last bit.
        ASSERT_TRUE(read->save(dir.path() / "project.json"));
        auto again = Project::load(dir.path() / "project.json");
        ASSERT_TRUE(again) << scale << ": " << again.error().text();
        EXPECT_EQ(*again, *read) << scale;
    }
    // 1e300 and the subnormal double 5e-324, beside ±FLT_MAX, FLT_MIN and the subnormal float
    // 1e-45f, must come back unchanged through to_json.
    EventLog log{{{1e300, FLT_MAX, -FLT_MAX}, {5e-324, FLT_MIN, 1e-45f}}, {{0, -FLT_MAX, FLT_MAX, Button::Right}}};
    EXPECT_EQ(EventLog::parse(log.to_json()).value(), log);
    // A window of 1e-300 and levels at the float extremes round-trip the same way.
    Loudness loudness{1e-300, {FLT_MAX, -FLT_MAX, 1e-45f}};
    EXPECT_EQ(Loudness::parse(loudness.to_json()).value(), loudness);
}

TEST(HostileFiles, WholeNumbersWrittenAsFloatsAndNumbersInMessages) {
    const std::string tail = R"(, "height": 36, "zooms": []})";
    struct Case {
        const char* width;
        std::optional<std::uint32_t> value;
        const char* error;
    } cases[] = {
        {"64.0", 64, nullptr},
        {"1e3", 1000, nullptr},
        {"4294967295.0", 4294967295u, nullptr},
        {"-0.0", 0, nullptr},
        {"64.5", {}, "\"width\": expected a whole number from 0 to 4294967295, found 64.5"},
        {"-1", {}, "\"width\": expected a whole number from 0 to 4294967295, found -1"},
        {"-1.0", {}, "\"width\": expected a whole number from 0 to 4294967295, found -1"},
        {"4294967296", {}, "\"width\": expected a whole number from 0 to 4294967295, found 4294967296"},
        {"1e20", {}, "\"width\": expected a whole number from 0 to 4294967295, found 1e20"},
        {"0.1", {}, "\"width\": expected a whole number from 0 to 4294967295, found 0.1"},
    };
    // Each width goes into {"duration": 1, "width": W, "height": 36, "zooms": []}. The message
    // quotes the number as read: -1 and -1.0 both give "-1", and 1e20 stays in exponent form.
    for (auto [width, value, error] : cases) {
        auto read = Project::parse(std::string(R"({"duration": 1, "width": )") + width + tail);
        if (value) {
            ASSERT_TRUE(read) << width << ": " << read.error().text();
            EXPECT_EQ(read->width, *value) << width;
        } else {
            ASSERT_FALSE(read) << width;
            EXPECT_EQ(read.error().text(), error);
        }
    }
}

TEST(HostileFiles, DurationIsBoundedToADay) {
    const std::string tail = R"(, "width": 64, "height": 36, "zooms": []})";
    struct Case {
        const char* duration;
        const char* error;
    } cases[] = {
        {"0", nullptr},
        {"86400", nullptr},
        {"86400.5", "\"duration\": 86400.5 is out of range: a take lasts from 0 to 86400 seconds"},
        {"1e7", "\"duration\": 10000000 is out of range: a take lasts from 0 to 86400 seconds"},
        {"1.7976931348623157e308",
         "\"duration\": 1.7976931348623157e308 is out of range: a take lasts from 0 to 86400 seconds"},
        {"-1", "\"duration\": -1 is out of range: a take lasts from 0 to 86400 seconds"},
    };
    // 0 and 86400 both read, so the day's bound includes both ends. The messages give 1e7 in full
    // digits but the largest double in its shortest form.
    for (auto [duration, error] : cases) {
        auto read = Project::parse(std::string(R"({"duration": )") + duration + tail);
        if (!error) {
            EXPECT_TRUE(read) << duration << ": " << read.error().text();
        } else {
            ASSERT_FALSE(read) << duration;
            EXPECT_EQ(read.error().text(), error);
        }
    }
}

// A file with an absurd number of items is refused at once with an error that says so, rather than make the window
// draw a hundred thousand blocks; as many as the bound allows still read. The pointer's own bound (a day sampled 240
// times a second, half a gigabyte of text) goes through the clicks' check.
TEST(HostileFiles, ListsAreBoundedFarAboveRealUse) {
    // Joins n copies of an item with commas; the reserve covers each item and its comma.
    const auto list = [](std::string_view item, std::size_t n) {
        std::string out;
        out.reserve((item.size() + 1) * n);
        // `(out += sep) += item` appends the comma, with none before the first item, then the item
        // itself.
        for (std::size_t i = 0; i < n; ++i) (out += i ? "," : "") += item;
        return out;
    };
    struct Case {
        const char* key;
        std::size_t most;
        std::function<Result<std::size_t>(std::size_t n)> read;  // the number of items read from a file of n
    } cases[] = {
        {"zooms", kMostZooms,
         [&](std::size_t n) -> Result<std::size_t> {
             const auto p =
                 TRY(Project::parse(R"({"duration": 60, "width": 64, "height": 36, "zooms": [)" +
                                    list(R"({"start": 1, "end": 2, "scale": 1.8, "x": 0.5, "y": 0.5})", n) + "]}"));
             return p.zooms.size();
         }},
        {"cuts", kMostCuts,
         [&](std::size_t n) -> Result<std::size_t> {
             const auto p = TRY(Project::parse(R"({"duration": 60, "width": 64, "height": 36, "zooms": [], "cuts": [)" +
                                               list(R"({"start": 1, "end": 2})", n) + "]}"));
             return p.cuts.size();
         }},
        {"clicks", kMostClicks,
         [&](std::size_t n) -> Result<std::size_t> {
             const auto log = TRY(EventLog::parse(R"({"cursor":[],"clicks":[)" +
                                                  list(R"({"t":1.0,"x":0.5,"y":0.5,"button":"Left"})", n) + "]}"));
             return log.clicks.size();
         }},
        {"db", kMostLevels,
         [&](std::size_t n) -> Result<std::size_t> {
             return TRY(Loudness::parse(R"({"window":0.05,"db":[)" + list("-20.5", n) + "]}")).db.size();
         }},
    };
    // Each list is read at exactly its bound, which must succeed, and at one more, which must fail
    // with the too_many message naming its key.
    for (const auto& c : cases) {
        auto most = c.read(c.most);
        ASSERT_TRUE(most) << c.key << ": " << most.error().text();
        EXPECT_EQ(*most, c.most) << c.key;
        auto over = c.read(c.most + 1);
        ASSERT_FALSE(over) << c.key;
        EXPECT_EQ(over.error().text(), "\"" + std::string(c.key) + "\": more than " + std::to_string(c.most) +
                                           " items, more than any take holds");
    }
    // What the program makes never goes past what it reads: the automatic zooms of the longest take, clicked just
    // far enough apart that none merge (the most there can be), and the cuts of a day of half-second pauses.
    std::vector<Click> clicks;
    for (double t = 0; t < kLongestTake; t += 3.31) clicks.push_back({t, 0.5f, 0.5f, Button::Left});
    const std::size_t zooms = auto_zooms(clicks, kLongestTake).size();
    EXPECT_GT(zooms, 26'000u);
    EXPECT_LE(zooms, kMostZooms);
    Loudness stutter;
    // Levels cycle through eleven windows at -90 dB and one at -10 dB, so quiet runs alternate
    // with single loud windows across all kMostLevels entries.
    for (std::size_t k = 0; k < kMostLevels; ++k) stutter.db.push_back(k % 12 == 11 ? -10.0f : -90.0f);
    // With these blank settings, exactly kMostCuts pauses are expected: the most cuts the detector
    // makes is just what the reader takes.
    EXPECT_EQ(detect_pauses(stutter, kLongestTake, BlankParams{-45, 0.3, 0.25}).size(), kMostCuts);
}

TEST(HostileFiles, DurationTextSaturates) {
    struct Case {
        double s;
        const char* text;
    } cases[] = {
        {1e300, "153722867280912930:07"},
        {INFINITY, "153722867280912930:07"},
        {NAN, "0:00"},
        {-1e300, "0:00"},
        {86400, "1440:00"},
    };
    // Durations past what the text can show, infinity included, give the same capped text; NaN and
    // negative values give 0:00; 86400 seconds shows as 1440 minutes.
    for (auto [s, text] : cases) EXPECT_EQ(format_duration(s), text) << s;
}

TEST(HostileFiles, OneFarOffPointerSpoilsOnlyItsOwnWindow) {
    // Samples every 10 ms; with h = 0.08 a sample's window reaches 8 samples either side.
    std::vector<CursorSample> clean;
    // Positions vary with i mod 37 and i mod 23, so the smoothed values differ from sample to
    // sample and any spread of the damage would show.
    for (int i = 0; i < 200; ++i)
        clean.push_back({i * 0.01, 0.1f + 0.003f * float(i % 37), 0.9f - 0.002f * float(i % 23)});
    const auto expected = smooth_cursor(clean, 0.08);
    // Huge, far-off, infinite and NaN values each replace both x and y of sample 50.
    for (float bad : {1e20f, -3e38f, INFINITY, NAN, 65.0f}) {
        auto damaged = clean;
        damaged[50].x = bad;
        damaged[50].y = bad;
        const auto out = smooth_cursor(damaged, 0.08);
        ASSERT_EQ(out.size(), clean.size());
        // With 8 samples either side, only outputs 42 to 58 hold sample 50; skipping 40 to 60
        // leaves a margin of two samples each way.
        for (std::size_t i = 0; i < out.size(); ++i) {
            if (i >= 40 && i <= 60) continue;  // windows holding the far-off sample
            EXPECT_NEAR(out[i].x, expected[i].x, 1e-6) << bad << " sample " << i;
            EXPECT_NEAR(out[i].y, expected[i].y, 1e-6) << bad << " sample " << i;
        }
    }
}

TEST(HostileFiles, LoudnessIsReplacedWholeOrNotAtAll) {
    TempDir dir;
    const fs::path path = dir.path() / "loudness.json";
    const Loudness first{0.05, {-180, -20}};
    ASSERT_TRUE(first.save(path));
    EXPECT_EQ(read_text_file(path).value(), first.to_json());
    // The temporary file cannot be made where a folder of its name stands: the old file stays whole.
    fs::create_directory(dir.path() / "loudness.json.tmp");
    const Loudness second{0.05, std::vector<float>(1000, -3)};
    // The save reports failure rather than overwrite the old file in place, and loading still
    // gives the first two levels, not part of the thousand.
    ASSERT_FALSE(second.save(path));
    EXPECT_EQ(Loudness::load(path).value(), first);
    fs::remove(dir.path() / "loudness.json.tmp");
    ASSERT_TRUE(second.save(path));
    EXPECT_EQ(Loudness::load(path).value(), second);
    // A save that succeeds leaves no temporary file behind.
    EXPECT_FALSE(fs::exists(dir.path() / "loudness.json.tmp"));
}

}  // namespace
}  // namespace pellumo
