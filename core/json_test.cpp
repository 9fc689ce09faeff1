/*
 * Tests the JSON float writer, the Writer's two layouts, the parser's error places, read_number
 * and Object's typed getters. Float text is checked three ways: against fixed expected strings, by
 * reading it back through parse, and byte for byte against previous::append_f64 and
 * previous::append_f32 from json_write_previous.h, which lay out std::to_chars output. The parse
 * and read_number cases fix which out-of-range numbers are refused and which become zero. The
 * Object cases fix the error texts for duplicate keys, wrong types and missing keys.
 */
#include "core/json_write.h"

#include <bit>
#include <cfloat>
#include <charconv>
#include <cstring>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json_read.h"
#include "core/json_write_previous.h"

namespace pellumo::json {
namespace {

// Each width prints its own value's shortest digits, so a 32-bit 0.06 is "0.06" and not the longer
// digits of that float widened to double. Whole numbers gain ".0" up to 16 digits for doubles:
// 1234567890123456 has 16 and stays plain, while 1e16 has 17 and switches to "1e16". Small numbers
// switch at the leading-zero bound: 0.001234 stays plain, 1e-7 does not. A 32-bit 1e13 has 14
// digits, over the limit of 13, so it is "1e13".
TEST(AppendFloat, ShortestFormAtOwnPrecision) {
    struct Case {
        double v;
        bool f32;
        const char* text;
    } cases[] = {
        {0.06, true, "0.06"},
        {0.015, true, "0.015"},
        {1.5, true, "1.5"},
        {1.0, false, "1.0"},
        {0.0, false, "0.0"},
        {-0.0, false, "-0.0"},
        {-45, true, "-45.0"},
        {0.25, false, "0.25"},
        {10, false, "10.0"},
        {0.001234, false, "0.001234"},
        {1e-7, false, "1e-7"},
        {1e30, false, "1e30"},
        {1.5e30, false, "1.5e30"},
        {1e16, false, "1e16"},
        {1234567890123456.0, false, "1234567890123456.0"},
        {123.456, false, "123.456"},
        {1e13f, true, "1e13"},
        {-180, true, "-180.0"},
        {0.1 + 0.2, false, "0.30000000000000004"},
    };
    for (auto [v, f32, text] : cases) {
        std::string out;
        // The float cases round v to float first, so the expected text is the float's own shortest
        // form.
        f32 ? append_f32(out, static_cast<float>(v)) : append_f64(out, v);
        EXPECT_EQ(out, text) << v;
    }
}

TEST(AppendFloat, NonFiniteIsNull) {
    // NaN and both infinities stay non-finite after the cast to float, so both widths must give
    // "null".
    for (double v : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
        std::string a, b;
        append_f64(a, v);
        append_f32(b, static_cast<float>(v));
        EXPECT_EQ(a, "null");
        EXPECT_EQ(b, "null");
    }
}

// Exact equality is required, so any text that loses a bit of the value fails here.
TEST(AppendFloat, ReadsBackExactly) {
    // Random bit patterns across the range, through our reader.
    std::uint64_t state = 42;
    for (int i = 0; i < 20000; ++i) {
        // One 64-bit linear congruential step that wraps modulo 2^64; the fixed seed makes each
        // run see the same patterns.
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        double d;
        // The raw bits are taken as a double, so every exponent is reached, subnormals included.
        std::memcpy(&d, &state, sizeof d);
        // Non-finite values would be written as "null" and could not compare equal.
        if (!std::isfinite(d)) continue;
        // Large doubles overflow to infinity as floats; a "0" then holds the second slot so the
        // array always has two elements.
        float f = static_cast<float>(d);
        std::string text = "[";
        append_f64(text, d);
        text += ',';
        if (std::isfinite(f))
            append_f32(text, f);
        else
            text += "0";
        text += ']';
        auto doc = parse(text);
        ASSERT_TRUE(doc) << text;
        EXPECT_EQ(doc->root()[0].GetDouble(), d) << text;
        if (std::isfinite(f)) {
            // The second element is read as a double and narrowed, so it must land on the same
            // float.
            EXPECT_EQ(static_cast<float>(doc->root()[1].GetDouble()), f) << text;
        }
    }
}

// The files keep their bytes: every float is written as the standard library's shortest forms laid
// it out, over random bit patterns of both widths and the values where the layout changes.
TEST(AppendFloat, SameBytesAsTheStandardLibrarysForms) {
    // An unoptimised build (the sanitisers' run) checks a fraction of the whole numbers and random
    // patterns, at every edge still: the optimised run covers them all.
#if defined(__OPTIMIZE__)
    constexpr int kWhole = 100000, kRandom = 750000;
#else
    constexpr int kWhole = 20000, kRandom = 60000;
#endif
    // All inputs are gathered first and then compared in two loops, one per width.
    std::vector<double> doubles;
    std::vector<float> floats;
    for (double v : {0.0, -0.0, std::nan(""), HUGE_VAL, -HUGE_VAL, DBL_MAX, DBL_MIN, DBL_TRUE_MIN, 0.1 + 0.2})
        doubles.push_back(v);
    // 2^24 is where write_float starts printing 32-bit values as exact fixed digits, and 1e11f and
    // 1e12f lie on either side of where that path ends.
    for (float v : {FLT_MAX, FLT_MIN, FLT_TRUE_MIN, 16777216.0f, 1e12f, 1e11f, -180.0f}) floats.push_back(v);
    // Powers of ten and of two, where the digit count and the layout turn, with their neighbours.
    for (int e = -330; e <= 310; ++e) {
        // Below about 1e-323 pow gives zero and above 1e308 infinity, so the outer exponents test
        // those ends too.
        double d = std::pow(10.0, e);
        for (int i = 0; i < 40; ++i) d = std::nextafter(d, 0.0);
        // Eighty values per power: the 40 steps below it, then it and the 39 above. The floats are
        // casts of the same doubles, so many repeat.
        for (int i = 0; i < 80; ++i, d = std::nextafter(d, HUGE_VAL)) {
            doubles.push_back(d);
            floats.push_back(static_cast<float>(d));
        }
    }
    // From below the smallest subnormal to past DBL_MAX, four steps either side of each power of
    // two.
    for (int e = -1075; e <= 1024; ++e) {
        double d = std::ldexp(1.0, e);
        for (int i = 0; i < 4; ++i) d = std::nextafter(d, 0.0);
        for (int i = 0; i < 8; ++i, d = std::nextafter(d, HUGE_VAL)) {
            doubles.push_back(d);
            floats.push_back(static_cast<float>(d));
        }
    }
    // Whole numbers, and every float from 2^24 on for a while, where the plain form shows exact digits.
    for (int i = 0; i < kWhole; ++i) {
        doubles.push_back(i);
        floats.push_back(static_cast<float>(i));
    }
    // Starts 1000 bit steps below 2^24 and walks upward through consecutive floats, which above
    // 2^24 are 2 apart.
    for (std::uint32_t bits = std::bit_cast<std::uint32_t>(16777216.0f) - 1000, n = 0; n < kWhole; ++n)
        floats.push_back(std::bit_cast<float>(bits + n));
    // Random bit patterns across both ranges, subnormals, NaNs and infinities among them.
    std::uint64_t state = 7;
    for (int i = 0; i < kRandom; ++i) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        // The double takes all 64 bits and the float the high 32.
        doubles.push_back(std::bit_cast<double>(state));
        floats.push_back(std::bit_cast<float>(static_cast<std::uint32_t>(state >> 32)));
    }
    // Every difference is counted, but only the first ten are reported, so a systematic mismatch
    // does not flood the log; the final check gives the total.
    int differences = 0;
    std::string now, before;
    for (double v : doubles) {
        now.clear(), before.clear();
        append_f64(now, v);
        previous::append_f64(before, v);
        if (now != before && ++differences <= 10)
            ADD_FAILURE() << std::hexfloat << v << ": " << now << " vs " << before;
    }
    for (float v : floats) {
        now.clear(), before.clear();
        append_f32(now, v);
        previous::append_f32(before, v);
        if (now != before && ++differences <= 10)
            ADD_FAILURE() << std::hexfloat << v << ": " << now << " vs " << before;
    }
    EXPECT_EQ(differences, 0) << "of " << doubles.size() << " doubles and " << floats.size() << " floats";
}

TEST(Writer, PrettyAndCompactLayouts) {
    // Taking the Writer by value gives each call a fresh writer, and take() moves its text out.
    auto write = [](Writer w) {
        w.begin_object();
        // A key is followed by its value with no comma between them, because after_key_ suppresses
        // the separator once.
        w.key("a"), w.u64(1);
        // An empty container closes on the same line even in the pretty layout, giving "[]".
        w.key("empty"), w.begin_array(), w.end_array();
        w.key("list");
        w.begin_array();
        w.boolean(true);
        w.begin_object(), w.key("s"), w.string("q\"\\\n\x01"), w.end_object();
        w.end_array();
        w.end_object();
        return w.take();
    };
    EXPECT_EQ(write(Writer()), R"({"a":1,"empty":[],"list":[true,{"s":"q\"\\\n\u0001"}]})");
    // Each open container indents two spaces, and keys are followed by ": ".
    EXPECT_EQ(write(Writer(Writer::Layout::Pretty)),
              "{\n  \"a\": 1,\n  \"empty\": [],\n  \"list\": [\n    true,\n    {\n      \"s\": "
              "\"q\\\"\\\\\\n\\u0001\"\n    }\n  ]\n}");
}

TEST(Parse, ErrorsNameThePlace) {
    struct Case {
        std::string text;
        const char* error;
    } cases[] = {
        {"{\"a\": 1,\n  }", "line 2, column 3: "},
        {"{} x", "line 1, column 4: "},
        {"", "line 1, column 1: "},
        {"{\"a\":\"\xff\"}", "line 1, column 7: "},
        {std::string("{}\0{}", 5), "line 1, column 3: unexpected NUL byte"},
        // Half a surrogate pair has no UTF-8: a text holding it could not be written back as a readable file.
        {R"({"a":"x\uDDDDy"})", "line 1, column 16: The surrogate pair in string is invalid."},
        {R"({"\uDC00":1})", "line 1, column 10: The surrogate pair in string is invalid."},
    };
    // Only the place is fixed, so the check is on the start of the text.
    for (const auto& [text, error] : cases) {
        auto r = parse(text);
        ASSERT_FALSE(r) << text;
        EXPECT_TRUE(r.error().text().starts_with(error)) << r.error().text();
    }
    // A whole pair is one character, and reads.
    auto pair = parse(R"({"a":"\uD83D\uDE00"})");
    ASSERT_TRUE(pair) << pair.error().text();
    // The pair U+D83D U+DE00 decodes to a single four-byte UTF-8 sequence.
    EXPECT_EQ(std::string(pair->root()["a"].GetString()), "\xF0\x9F\x98\x80");
}

TEST(ReadNumber, ExactAndSafeAtTheEdges) {
    // Four hundred zeros put the value far below the smallest subnormal; it must read as zero, not
    // fail.
    const std::string long_fraction = "0." + std::string(400, '0') + "1";
    struct Case {
        std::string text;
        std::optional<double> value;
    } cases[] = {
        {"12", 12.0},
        {"-3", -3.0},
        {"0.1", 0.1},
        {"3.4166666666666665", 3.4166666666666665},
        {"18446744073709551616", 18446744073709551616.0},
        {"-9223372036854775809", -9223372036854775809.0},
        {"1e400", std::nullopt},
        {"-1.5E+309", std::nullopt},
        {"1e-400", 0.0},
        {long_fraction, 0.0},
        {"1e-99999999999999999999999", 0.0},
        {"1e99999999999999999999999", std::nullopt},
    };
    for (const auto& [text, value] : cases) {
        auto n = read_number(text);
        ASSERT_EQ(n.has_value(), value.has_value()) << text;
        if (!n) continue;
        // A Number holds a signed, unsigned or floating value, chosen by kind. Each is widened to
        // double for the comparison.
        const double d = n->kind == Number::Kind::Int    ? double(n->i)
                         : n->kind == Number::Kind::Uint ? double(n->u)
                                                         : n->d;
        EXPECT_EQ(d, *value) << text;
    }
    // Inside a document the overflow is an error pointing at the number's first character, column
    // 2.
    auto big = parse("[1e400]");
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().text(), "line 1, column 2: Number too big to be stored in double.");
}

TEST(Object, RefusesDuplicateKeysAndWrongTypes) {
    auto doc = parse(R"({"x": 1, "y": "s", "x": 2})");
    ASSERT_TRUE(doc);
    // The second name passed to open prefixes its error text.
    auto o = Object::open(doc->root(), "a point");
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().text(), "a point: key \"x\" given twice");

    doc = parse(R"({"w": -1, "h": 1.0, "s": null, "b": 1})");
    auto ok = Object::open(doc->root(), "size");
    ASSERT_TRUE(ok);
    // A negative number cannot be a u32.
    EXPECT_FALSE(ok->u32("w"));
    EXPECT_EQ(ok->u32("h").value(), 1u);  // a whole number written as a float
    EXPECT_EQ(ok->f64("s").error().text(), "\"s\": expected a number, found null");
    EXPECT_EQ(ok->boolean("b").error().text(), "\"b\": expected true or false, found a number");
    // A missing key has no prefix of its own; the key is named in the text.
    EXPECT_EQ(ok->f64("missing").error().text(), "missing key \"missing\"");
}

}  // namespace
}  // namespace pellumo::json
