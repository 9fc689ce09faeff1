/*
 * Trims ASCII blanks from both ends of a view and writes bytes as lowercase hex. Neither reads the
 * locale.
 */
#include "base/text.h"

namespace pellumo {
namespace {

// Only these six ASCII characters count, so bytes of a multibyte character are never trimmed.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

std::string hex(std::span<const unsigned char> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        // High nibble first, so 0xa0 gives "a0", not "0a".
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

}  // namespace pellumo
