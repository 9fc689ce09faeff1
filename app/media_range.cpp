/*
 * Turns the text of a Range header into one inclusive byte range within a file of known size.
 * parse_u64 reads each number with an overflow check. parse_range trims the text, requires the
 * "bytes=" prefix, keeps only the first comma-separated part and splits it at its first dash. It
 * then handles the forms "A-B", "A-" and "-B", and checks the result against the file's size.
 */
#include "app/media_range.h"

#include <algorithm>

#include "base/text.h"

namespace pellumo {
namespace {

// An unsigned decimal with an optional leading "+"; anything else, or a value beyond 64 bits, is not a number.
std::optional<uint64_t> parse_u64(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const uint64_t digit = c - '0';
        // value * 10 + digit fits only if value <= (UINT64_MAX - digit) / 10. For
        // "18446744073709551616", 1844674407370955161 exceeds 1844674407370955160 when the digit
        // is 6, so the text is refused.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace

std::optional<ByteRange> parse_range(std::optional<std::string_view> text, uint64_t total) {
    // An empty file has nothing to serve, and this check also keeps total - 1 from wrapping.
    if (total == 0) return std::nullopt;
    const uint64_t last = total - 1;
    if (!text) return ByteRange{0, last};

    constexpr std::string_view unit = "bytes=";
    std::string_view spec = trim(*text);
    // The comparison is case-sensitive, so "Bytes=" is refused.
    if (!spec.starts_with(unit)) return std::nullopt;
    spec.remove_prefix(unit.size());
    spec = trim(spec.substr(0, spec.find(',')));

    // Splitting at the first dash makes "-5-" an empty A with a B of "5-", which fails to parse.
    const size_t dash = spec.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const std::string_view a = trim(spec.substr(0, dash));
    const std::string_view b = trim(spec.substr(dash + 1));

    ByteRange range;
    if (!a.empty()) {
        const auto first = parse_u64(a);
        if (!first) return std::nullopt;
        range.start = *first;
        range.end = last;
        if (!b.empty()) {
            const auto second = parse_u64(b);
            if (!second) return std::nullopt;
            // A B beyond the file is clamped: 500-2000 of 1000 bytes gives 500-999.
            range.end = std::min(*second, last);
        }
    } else if (!b.empty()) {
        // The suffix form asks for the last B bytes.
        const auto suffix = parse_u64(b);
        if (!suffix || *suffix == 0) return std::nullopt;
        // A suffix longer than the file yields the whole file. -100 of 1000 gives 900-999.
        range.start = *suffix > total ? 0 : total - *suffix;
        range.end = last;
    } else {
        return std::nullopt;
    }
    // This catches "1000-" of 1000 bytes (start beyond the file) and "5-3" (end before start).
    if (range.start >= total || range.end < range.start) return std::nullopt;
    return range;
}

}  // namespace pellumo
