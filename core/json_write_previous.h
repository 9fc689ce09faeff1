#pragma once
// The float text as the writer made it with the standard library's shortest forms, before it took
// its digits from {fmt}: the reference the tests hold the writer to, byte for byte, and the
// benchmark's earlier figure. Not part of the library.
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

namespace pellumo::json::previous {

// Lays out the shortest digits the way the files have always had them: plain decimals with at
// least one fractional digit while the number is of a readable size, exponent form beyond that.
// `max_int_digits` is 16 for 64-bit floats and 13 for 32-bit ones; `min_kk` bounds the leading
// zeros of small numbers likewise (-5 and -6).
template <class F>
inline void append_float(std::string& out, F v, int max_int_digits, int min_kk) {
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
    const int kk = exp10 + 1;   // 10^(kk-1) <= v < 10^kk
    const int k = kk - length;  // exponent of the last digit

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

inline void append_f64(std::string& out, double v) { append_float(out, v, 16, -5); }
inline void append_f32(std::string& out, float v) { append_float(out, v, 13, -6); }

}  // namespace pellumo::json::previous
