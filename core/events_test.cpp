/*
 * Tests the pointer log, the loudness track, the whole-file reader and pointer interpolation. The
 * log tests check the exact text to_json() writes against a json::Writer layout of the same log.
 * They also hold parse()'s quick reader against parse_general(), comparing values and messages,
 * over number texts at the grammar's edges, every cut and one-byte change of a small log, and
 * other layouts. random_log() feeds both checks with logs built from raw bit patterns. The file
 * tests work in a temporary directory named by the process id and remove it at the end.
 */
#include "core/events.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/json_write.h"

namespace pellumo {
namespace {

TEST(EventLog, WritesTheExactTextAndReadsItBack) {
    const char* text =
        R"({"cursor":[{"t":0.0,"x":0.5,"y":0.5}],"clicks":[{"t":1.25,"x":0.5,"y":0.5,"button":"Left"}]})";
    EventLog log{{{0.0, 0.5f, 0.5f}}, {{1.25, 0.5f, 0.5f, Button::Left}}};
    EXPECT_EQ(log.to_json(), text);
    auto read = EventLog::parse(text);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(*read, log);

    // Positions off the monitor and both buttons survive the round trip.
    EventLog wide{{{0, -0.25f, 1.75f}, {0.1, 0.3f, 0.1f}}, {{2, 3.5f, -1, Button::Right}}};
    EXPECT_EQ(EventLog::parse(wide.to_json()).value(), wide);
    EXPECT_EQ(EventLog{}.to_json(), R"({"cursor":[],"clicks":[]})");

    // Frames a busy machine dropped are noted only when there were any; readers pass over them.
    EventLog busy = log;
    busy.dropped_frames = 12;
    const std::string busy_text = busy.to_json();
    // strlen(text) - 1 is the index of the closing brace, so the key lands just inside it: ...}]}
    // becomes ...}],"dropped_frames":12}.
    EXPECT_EQ(busy_text, std::string(text).insert(std::strlen(text) - 1, R"(,"dropped_frames":12)"));
    // The reader drops the count, so the result equals the log whose count is still 0.
    EXPECT_EQ(EventLog::parse(busy_text).value(), log);
}

// A case with a null error must parse, unknown keys at the top and inside items included;
// otherwise the message must begin with the given text.
TEST(EventLog, ReadingRules) {
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {R"({"cursor":[],"clicks":[],"extra":{"a":[1]}})", nullptr},
        {R"({"cursor":[{"t":0,"x":0,"y":0,"z":9}],"clicks":[]})", nullptr},
        {R"({"cursor":[]})", "missing key \"clicks\""},
        {R"({"cursor":[],"clicks":[{"t":1,"x":0,"y":0,"button":"Middle"}]})",
         "\"clicks\" item 0: \"button\": unknown button \"Middle\", expected \"Left\" or \"Right\""},
        {R"({"cursor":[{"t":null,"x":0,"y":0}],"clicks":[]})",
         "\"cursor\" item 0: \"t\": expected a number, found null"},
        {R"({"cursor":[{"t":0,"x":0}],"clicks":[]})", "\"cursor\" item 0: missing key \"y\""},
        {R"({"cursor":[],"cursor":[],"clicks":[]})", "the pointer log: key \"cursor\" given twice"},
        {R"({"cursor":{},"clicks":[]})", "\"cursor\": expected an array, found an object"},
        {R"({"cursor":[],"clicks":[]} [])", "line 1, column 27: "},
        {R"([])", "the pointer log: expected an object, found an array"},
    };
    for (auto [text, error] : cases) {
        auto r = EventLog::parse(text);
        if (!error) {
            // The streamed message is only evaluated when the check fails, so r.error() is reached
            // only when r holds an error.
            EXPECT_TRUE(r) << text << " -> " << r.error().text();
        } else {
            ASSERT_FALSE(r) << text;
            // Only a prefix is checked, so the message may go on after it, as the trailing-text
            // case does after its position.
            EXPECT_TRUE(r.error().text().starts_with(error)) << r.error().text();
        }
    }
}

// The log as the general writer lays out any document, for logs of every kind of value.
std::string general_text(const EventLog& log) {
    // Keys come in to_json()'s order, and dropped_frames only when nonzero, so the two texts can
    // be compared byte for byte.
    json::Writer w;
    w.begin_object();
    w.key("cursor");
    w.begin_array();
    for (const auto& s : log.cursor) {
        w.begin_object();
        w.key("t"), w.f64(s.t);
        w.key("x"), w.f32(s.x);
        w.key("y"), w.f32(s.y);
        w.end_object();
    }
    w.end_array();
    w.key("clicks");
    w.begin_array();
    for (const auto& c : log.clicks) {
        w.begin_object();
        w.key("t"), w.f64(c.t);
        w.key("x"), w.f32(c.x);
        w.key("y"), w.f32(c.y);
        w.key("button"), w.string(c.button == Button::Left ? "Left" : "Right");
        w.end_object();
    }
    w.end_array();
    if (log.dropped_frames > 0) w.key("dropped_frames"), w.u64(log.dropped_frames);
    w.end_object();
    return w.take();
}

// Logs of random bit patterns, non-finite values and both buttons among them.
EventLog random_log(std::uint64_t seed, int samples) {
    std::uint64_t state = seed;
    // A 64-bit linear congruential step that wraps modulo 2^64: each call advances the state and
    // returns it, so a seed always gives the same log.
    const auto next = [&] { return state = state * 6364136223846793005ULL + 1442695040888963407ULL; };
    EventLog log;
    for (int i = 0; i < samples; ++i) {
        const std::uint64_t r = next();
        // The low 32 bits of r become x and the high 32 bits y, and t is a fresh draw. Any value
        // can occur, NaN, infinities, subnormals and negative zero among them, and times are not
        // kept increasing.
        log.cursor.push_back({std::bit_cast<double>(next()), std::bit_cast<float>(static_cast<std::uint32_t>(r)),
                              std::bit_cast<float>(static_cast<std::uint32_t>(r >> 32))});
        // A click at every seventh sample, i = 0, 7, 14 and so on, which is 143 clicks for 1000
        // samples. Its t and x are always finite and only y is random; even i gives Right, so i =
        // 0 is Right and i = 7 is Left.
        if (i % 7 == 0)
            log.clicks.push_back({i * 0.25, 0.5f, std::bit_cast<float>(static_cast<std::uint32_t>(next())),
                                  i % 2 ? Button::Left : Button::Right});
    }
    // Seeds 3, 6, 9 and 12 give no count. The others shift a draw right by seed % 64 bits, so seed
    // 1 keeps 63 bits and larger seeds give smaller counts.
    log.dropped_frames = seed % 3 == 0 ? 0 : next() >> (seed % 64);
    return log;
}

TEST(EventLog, WritesWhatTheGeneralWriterWould) {
    for (std::uint64_t seed = 1; seed <= 12; ++seed) {
        const EventLog log = random_log(seed, 1000);
        EXPECT_EQ(log.to_json(), general_text(log)) << seed;
    }
    EXPECT_EQ(EventLog{}.to_json(), general_text(EventLog{}));
}

// Both readers give the same log, to the sign of a zero, or the same message.
void expect_same_reading(const std::string& text) {
    auto quick = EventLog::parse(text);
    auto general = EventLog::parse_general(text);
    // This stream runs only when exactly one reader failed, and the conditional picks that one's
    // message.
    ASSERT_EQ(quick.has_value(), general.has_value()) << text << "\n" << (quick ? general : quick).error().text();
    if (quick) {
        EXPECT_EQ(*quick, *general) << text;
        // The defaulted == counts 0 and -0 as equal, so the written texts are compared as well.
        EXPECT_EQ(quick->to_json(), general->to_json()) << text;
    } else {
        EXPECT_EQ(quick.error().text(), general.error().text()) << text;
    }
}

TEST(EventLog, ReadsTheWrittenLayoutAsTheGeneralReaderDoes) {
    // Number texts at the edges of the JSON grammar, of exact conversion and of each range.
    const std::string numbers[] = {
        "0",
        "-0",
        "0.0",
        "-0.0",
        "1",
        "-1",
        "17",
        "01",
        "-01",
        "00",
        "1.",
        ".5",
        "-",
        "--1",
        "+1",
        "1e",
        "1e+",
        "1e-",
        "1.5e",
        "1E5",
        "1e+5",
        "1e-5",
        "-1.5e-3",
        "2.5E-0003",
        "1e22",
        "1e23",
        "-1e-22",
        "1e-23",
        "9007199254740992.0",
        "9007199254740993.0",
        "9007199254740993",
        "9007199254740994.5",
        "12345678901234567",
        "123456789012345678",
        "1234567890123456789.0",
        "0.1234567890123456789",
        "0.12345678901234567890",
        "0.30000000000000004",
        "1234.5666666666667",
        "0.016666666666666666",
        "1e308",
        "1.7976931348623157e308",
        "1.7976931348623159e308",
        "1e309",
        "0e309",
        "0e400",
        "0.0e309",
        "0.00e310",
        "0.0e308",
        "1e-400",
        "1e-5000",
        "4.9e-324",
        "2.4703282292062327e-324",
        "2.4703282292062328e-324",
        "2.2250738585072011e-308",
        "3.4028235e38",
        "3.40282356e38",
        "3.4028236e38",
        "-3.4028236e38",
        "1e39",
        "1.4e-45",
        "7e-46",
        "NaN",
        "Infinity",
        "-Infinity",
        "null",
        "true",
        "\"1\"",
        "[]",
        "{}",
        "1 ",
        " 1",
        "0." + std::string(400, '0') + "1",
        "1" + std::string(300, '0') + ".0",
        "2" + std::string(307, '0'),
        "1" + std::string(308, '0') + ".5",
    };
    // Slots A to F take number texts. F is the dropped_frames count, whose reading is checked even
    // though the value is not kept.
    const std::string shape =
        R"({"cursor":[{"t":A,"x":B,"y":C},{"t":2.5,"x":0.25,"y":0.75}],"clicks":[{"t":D,"x":E,"y":0.5,"button":"Left"}],"dropped_frames":F})";
    for (char slot : std::string("ABCDEF")) {
        for (const std::string& number : numbers) {
            std::string text = shape;
            // Each text has the number under test in one slot and 5 in every other slot.
            for (char other : std::string("ABCDEF")) text.replace(text.find(other), 1, other == slot ? number : "5");
            expect_same_reading(text);
        }
    }
    // Every cut and every change of one byte of a small log, so the quick scan gives up everywhere.
    const std::string small =
        R"({"cursor":[{"t":0.0,"x":0.5,"y":-0.25},{"t":1.5,"x":1e-7,"y":12.0}],"clicks":[{"t":1.25,"x":0.5,"y":0.5,"button":"Right"}],"dropped_frames":3})";
    // i runs up to and including the size, so the cuts include the empty text and the whole one.
    for (std::size_t i = 0; i <= small.size(); ++i) {
        expect_same_reading(small.substr(0, i));
        // The NUL is appended separately because a string literal ends at it, giving eleven
        // substitute bytes per position.
        for (char c : std::string("0-.e,}]\" x") + '\0') {
            std::string changed = small;
            if (i == small.size()) {
                // Past the end there is no byte to change, so the byte is appended instead.
                changed += c;
            } else {
                changed[i] = c;
                // Besides the change, the text with byte i removed is also tried.
                expect_same_reading(small.substr(0, i) + small.substr(i + 1));
            }
            expect_same_reading(changed);
        }
    }
    // Other layouts of the same log: white space, keys in another order, unknown keys, a marker.
    for (const std::string& text : {
             // These layouts cover white space around the object, keys in another order, a key
             // repeated within an item, a count that is negative, too large for 64 bits or
             // repeated, and an escaped button name. They also cover an unknown button, a second
             // object after the first, a leading UTF-8 byte order mark and a trailing NUL.
             std::string(R"( {"cursor": [], "clicks": []} )"),
             std::string("{\"cursor\":[],\"clicks\":[]}\n\r\t "),
             std::string(R"({"clicks":[],"cursor":[{"t":1,"x":0,"y":0}]})"),
             std::string(R"({"cursor":[{"x":0.5,"t":1.0,"y":0.5}],"clicks":[]})"),
             std::string(R"({"cursor":[{"t":1.0,"x":0.5,"y":0.5,"t":2.0}],"clicks":[]})"),
             std::string(R"({"cursor":[],"clicks":[],"dropped_frames":-1})"),
             std::string(R"({"cursor":[],"clicks":[],"dropped_frames":99999999999999999999})"),
             std::string(R"({"cursor":[],"clicks":[],"dropped_frames":1e400})"),
             std::string(R"({"cursor":[],"clicks":[],"dropped_frames":12,"dropped_frames":12})"),
             std::string(R"({"cursor":[],"clicks":[{"t":0.0,"x":0.5,"y":0.5,"button":"L\u0065ft"}]})"),
             std::string(R"({"cursor":[],"clicks":[{"t":0.0,"x":0.5,"y":0.5,"button":"Middle"}]})"),
             std::string(R"({"cursor":[],"clicks":[]}{})"),
             std::string("\xEF\xBB\xBF{\"cursor\":[],\"clicks\":[]}"),
             std::string("{\"cursor\":[],\"clicks\":[]}\0", 26),
         })
        expect_same_reading(text);
    // Written logs of every kind of value read back whole, and as the general reader reads them.
    for (std::uint64_t seed = 1; seed <= 12; ++seed) {
        EventLog log = random_log(seed, 300);
        const std::string text = log.to_json();
        expect_same_reading(text);
        // A non-finite value is written as null, which no longer reads; the rest reads back as it was.
        const bool finite =
            std::ranges::all_of(
                log.cursor,
                [](const CursorSample& s) { return std::isfinite(s.t) && std::isfinite(s.x) && std::isfinite(s.y); }) &&
            std::ranges::all_of(log.clicks, [](const Click& c) { return std::isfinite(c.y); });
        // Only click y needs checking among click values, since random_log() makes click t and x
        // finite.
        if (!finite) continue;
        // parse() does not keep the count, so the expected log has it zeroed.
        log.dropped_frames = 0;
        EXPECT_EQ(EventLog::parse(text).value(), log) << seed;
    }
}

TEST(EventLog, MissingOrBrokenFileReadsEmpty) {
    // The process id keeps test runs on one machine from sharing the directory.
    const auto dir = std::filesystem::temp_directory_path() / ("pellumo-events-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    EXPECT_EQ(EventLog::load_or_empty(dir / "events.json"), EventLog{});
    auto missing = EventLog::load(dir / "events.json");
    ASSERT_FALSE(missing);
    // load() prefixes the system's message with the path, whereas read_text_file() gives the
    // system's text alone (398, 399).
    EXPECT_EQ(missing.error().text(), (dir / "events.json").string() + ": No such file or directory");
    // This log lacks "clicks", so it fails to parse and reads as empty too.
    std::ofstream(dir / "events.json") << R"({"cursor":[{"t":0,"x":0,"y":0}]})";
    EXPECT_EQ(EventLog::load_or_empty(dir / "events.json"), EventLog{});
    std::filesystem::remove_all(dir);
}

TEST(ReadTextFile, ReadsEveryByteOrSaysWhy) {
    const auto dir = std::filesystem::temp_directory_path() / ("pellumo-read-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // Sizes about the first read's and a large buffer's edges, with every byte value in them.
    for (std::size_t size : {0, 1, 65535, 65536, 65537, 9 << 20}) {
        std::string bytes(size, '\0');
        // The pattern passes through every byte value, NUL included: i = 1 gives 131, and i = 7
        // gives (917 + 1) & 0xff = 150.
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
        // Binary mode keeps the stream from changing any byte on the way out.
        std::ofstream(dir / "f", std::ios::binary) << bytes;
        auto read = read_text_file(dir / "f");
        ASSERT_TRUE(read) << size;
        EXPECT_TRUE(*read == bytes) << size;
    }
    // A file that says it is empty and is not, as the system's own files do.
    auto status = read_text_file("/proc/self/status");
    ASSERT_TRUE(status);
    // The reader must read until the end rather than stop at the reported size of zero.
    EXPECT_TRUE(status->starts_with("Name:")) << *status;
    EXPECT_EQ(read_text_file(dir).error().text(), "Is a directory");
    EXPECT_EQ(read_text_file(dir / "missing").error().text(), "No such file or directory");
    std::filesystem::remove_all(dir);
}

TEST(Loudness, TextAndReadingRules) {
    Loudness silence{0.05, {-180, -180, -180}};
    // Whole levels are written with ".0", so -180 becomes -180.0.
    EXPECT_EQ(silence.to_json(), R"({"window":0.05,"db":[-180.0,-180.0,-180.0]})");
    EXPECT_EQ(Loudness::parse(silence.to_json()).value(), silence);
    Loudness odd{0.05, {-12.345678f, 0, std::nanf("")}};
    // A non-finite level is written as the quietest level, so the track still reads.
    EXPECT_EQ(odd.to_json(), R"({"window":0.05,"db":[-12.345678,0.0,-180.0]})");
    EXPECT_EQ(Loudness::parse(odd.to_json()).value(), (Loudness{0.05, {-12.345678f, 0, -180}}));
    // null is refused on reading, even though to_json() never writes it for a level.
    EXPECT_FALSE(Loudness::parse(R"({"window":0.05,"db":[null]})"));
    // A track without "window" is refused rather than given the default 0.05.
    EXPECT_FALSE(Loudness::parse(R"({"db":[]})"));
    EXPECT_FALSE(Loudness::parse(R"({"window":0.05,"db":["1"]})"));
}

TEST(PointerAt, InterpolatesAndRestsAtTheEnds) {
    const std::vector<CursorSample> samples{{1.0, 0.2f, 0.2f}, {2.0, 0.4f, 0.6f}};
    struct Case {
        double t;
        Point p;
    } cases[] = {
        {1.5, {0.3f, 0.4f}}, {0.5, {0.2f, 0.2f}}, {1.0, {0.2f, 0.2f}}, {2.0, {0.4f, 0.6f}}, {9, {0.4f, 0.6f}},
    };
    for (auto [t, p] : cases) {
        auto got = pointer_at(samples, t);
        ASSERT_TRUE(got);
        // Interpolated floats are compared within 1e-6, since 0.3f need not come out exactly.
        EXPECT_NEAR(got->x, p.x, 1e-6) << t;
        EXPECT_NEAR(got->y, p.y, 1e-6) << t;
    }
    EXPECT_FALSE(pointer_at({}, 1.0));
    const std::vector<CursorSample> one{{0, 0.7f, 0.1f}};
    // With one sample there is nothing to interpolate, so any time gives that sample exactly.
    EXPECT_EQ(pointer_at(one, 5), (Point{0.7f, 0.1f}));
}

}  // namespace
}  // namespace pellumo
