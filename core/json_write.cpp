#include "core/json_write.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace pellumo::json {
namespace {

// Lays out the shortest digits the way the files have always had them: plain decimals with at
// least one fractional digit while the number is of a readable size, exponent form beyond that.
// `max_int_digits` is 16 for 64-bit floats and 13 for 32-bit ones; `min_kk` bounds the leading
// zeros of small numbers likewise (-5 and -6).
template <class F>
void append_float(std::string& out, F v, int max_int_digits, int min_kk) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    if (std::signbit(v)) out += '-';
    v = std::fabs(v);
    if (v == 0) {
        out += "0.0";
        return;
    }
    // Well inside the plain-decimal range the fixed shortest form is the answer as it stands.
    if (v >= F(1e-4) && v < F(1e12)) {
        char buf[64];
        auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
        out.append(buf, res.ptr);
        if (std::memchr(buf, '.', static_cast<std::size_t>(res.ptr - buf)) == nullptr) out += ".0";
        return;
    }
    char sci[64];
    auto res = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
    // sci is "d[.ddd]e[+-]XX": collect the digits and the exponent of the first digit.
    char digits[40];
    int length = 0;
    const char* p = sci;
    for (; p < res.ptr && *p != 'e'; ++p)
        if (*p != '.') digits[length++] = *p;
    int exp10 = 0;
    std::from_chars(p + 1 + (p[1] == '+'), res.ptr, exp10);
    const int kk = exp10 + 1;  // 10^(kk-1) <= v < 10^kk
    const int k = kk - length; // exponent of the last digit

    if (k >= 0 && kk <= max_int_digits) {
        out.append(digits, length);
        out.append(k, '0');
        out += ".0";
    } else if (kk > 0 && kk <= max_int_digits) {
        out.append(digits, kk);
        out += '.';
        out.append(digits + kk, length - kk);
    } else if (kk > min_kk && kk <= 0) {
        out += "0.";
        out.append(-kk, '0');
        out.append(digits, length);
    } else {
        out += digits[0];
        if (length > 1) {
            out += '.';
            out.append(digits + 1, length - 1);
        }
        out += 'e';
        char e[8];
        auto r = std::to_chars(e, e + sizeof e, kk - 1);
        out.append(e, r.ptr);
    }
}

}  // namespace

void append_f64(std::string& out, double v) { append_float(out, v, 16, -5); }
void append_f32(std::string& out, float v) { append_float(out, v, 13, -6); }

void append_string(std::string& out, std::string_view s) {
    static const char hex[] = "0123456789abcdef";
    out += '"';
    const bool plain = std::all_of(s.begin(), s.end(), [](unsigned char c) { return c >= 0x20 && c != '"' && c != '\\'; });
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
