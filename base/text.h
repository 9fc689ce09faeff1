#pragma once
// Small text helpers for protocols and file formats: ASCII only, so the user's locale never
// changes what they do.
#include <span>
#include <string>
#include <string_view>

namespace pellumo {

// `s` without the blanks (space, tab, line breaks, form feed, vertical tab) at either end.
std::string_view trim(std::string_view s);

// The bytes as lowercase hexadecimal digits, two a byte.
std::string hex(std::span<const unsigned char> bytes);

}  // namespace pellumo
