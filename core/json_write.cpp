#include "core/json_write.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

namespace pellumo::json {
namespace {

// Two decimal digits per entry, for writing whole numbers two digits at a time.
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Writes the digits of `u` at `p` and returns how many there are.
int write_digits(char* p, std::uint64_t u) {
    char tmp[24];
    char* const end = tmp + sizeof tmp;
    char* q = end;
    while (u >= 100) {
        q -= 2;
        std::memcpy(q, kDigitPairs + 2 * (u % 100), 2);
        u /= 100;
    }
    if (u >= 10) {
        q -= 2;
        std::memcpy(q, kDigitPairs + 2 * u, 2);
    } else {
        *--q = static_cast<char>('0' + u);
    }
    const int n = static_cast<int>(end - q);
    std::memcpy(p, q, static_cast<std::size_t>(n));
    return n;
}

// Lays out the shortest digits the way the files have always had them: plain decimals with at
// least one fractional digit while the number is of a readable size, exponent form beyond that.
// `max_int_digits` is 16 for 64-bit floats and 13 for 32-bit ones; `min_kk` bounds the leading
// zeros of small numbers likewise (-5 and -6).
template <class F>
char* write_float(char* p, F v, int max_int_digits, int min_kk) {
    if (!std::isfinite(v)) {
        std::memcpy(p, "null", 4);
        return p + 4;
    }
    if (std::signbit(v)) *p++ = '-';
    v = std::fabs(v);
    if (v == 0) {
        std::memcpy(p, "0.0", 3);
        return p + 3;
    }
    // A 32-bit float from 2^24 up is a whole number whose neighbours are further apart than 1; the
    // plain form has always been its exact digits, which need not be its shortest ones.
    if (sizeof(F) == 4 && v >= F(16777216) && v < F(1e12)) {
        p = std::to_chars(p, p + 16, v, std::chars_format::fixed).ptr;
        std::memcpy(p, ".0", 2);
        return p + 2;
    }
    // The shortest digits that read back to v, and the exponent of the first: 10^(kk-1) <= v < 10^kk.
    const auto decimal = fmt::detail::dragonbox::to_decimal(v);
    char digits[24];
    const int length = write_digits(digits, decimal.significand);
    const int kk = decimal.exponent + length;
    const int k = kk - length;  // exponent of the last digit

    if (k >= 0 && kk <= max_int_digits) {
        std::memcpy(p, digits, static_cast<std::size_t>(length));
        p += length;
        std::memset(p, '0', static_cast<std::size_t>(k));
        p += k;
        std::memcpy(p, ".0", 2);
        return p + 2;
    }
    if (kk > 0 && kk <= max_int_digits) {
        std::memcpy(p, digits, static_cast<std::size_t>(kk));
        p += kk;
        *p++ = '.';
        std::memcpy(p, digits + kk, static_cast<std::size_t>(length - kk));
        return p + (length - kk);
    }
    if (kk > min_kk && kk <= 0) {
        std::memcpy(p, "0.", 2);
        p += 2;
        std::memset(p, '0', static_cast<std::size_t>(-kk));
        p += -kk;
        std::memcpy(p, digits, static_cast<std::size_t>(length));
        return p + length;
    }
    *p++ = digits[0];
    if (length > 1) {
        *p++ = '.';
        std::memcpy(p, digits + 1, static_cast<std::size_t>(length - 1));
        p += length - 1;
    }
    *p++ = 'e';
    return std::to_chars(p, p + 8, kk - 1).ptr;
}

}  // namespace

char* write_f64(char* p, double v) { return write_float(p, v, 16, -5); }
char* write_f32(char* p, float v) { return write_float(p, v, 13, -6); }

void append_f64(std::string& out, double v) {
    char buf[kMaxFloatText];
    out.append(buf, write_f64(buf, v));
}
void append_f32(std::string& out, float v) {
    char buf[kMaxFloatText];
    out.append(buf, write_f32(buf, v));
}

void append_string(std::string& out, std::string_view s) {
    static const char hex[] = "0123456789abcdef";
    out += '"';
    const bool plain =
        std::all_of(s.begin(), s.end(), [](unsigned char c) { return c >= 0x20 && c != '"' && c != '\\'; });
    if (plain) {
        out.append(s);
        out += '"';
        return;
    }
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 15];
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
}

void Writer::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (counts_.empty()) return;
    if (counts_.back()++ > 0) out_ += ',';
    if (pretty_) {
        out_ += '\n';
        out_.append(2 * counts_.size(), ' ');
    }
}

void Writer::open(char c) {
    before_value();
    out_ += c;
    counts_.push_back(0);
}

void Writer::close(char c) {
    const bool empty = counts_.back() == 0;
    counts_.pop_back();
    if (pretty_ && !empty) {
        out_ += '\n';
        out_.append(2 * counts_.size(), ' ');
    }
    out_ += c;
}

void Writer::begin_object() { open('{'); }
void Writer::end_object() { close('}'); }
void Writer::begin_array() { open('['); }
void Writer::end_array() { close(']'); }

void Writer::key(std::string_view k) {
    before_value();
    append_string(out_, k);
    out_ += pretty_ ? ": " : ":";
    after_key_ = true;
}

void Writer::f64(double v) {
    before_value();
    append_f64(out_, v);
}
void Writer::f32(float v) {
    before_value();
    append_f32(out_, v);
}
void Writer::u64(std::uint64_t v) {
    before_value();
    char buf[24];
    out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}
void Writer::i64(std::int64_t v) {
    before_value();
    char buf[24];
    out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}
void Writer::boolean(bool v) {
    before_value();
    out_ += v ? "true" : "false";
}
void Writer::string(std::string_view s) {
    before_value();
    append_string(out_, s);
}
void Writer::null() {
    before_value();
    out_ += "null";
}

}  // namespace pellumo::json
