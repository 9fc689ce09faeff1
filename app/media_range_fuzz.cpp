// libFuzzer entry for the Range parser. An input is the file size as decimal digits, a line feed, then the header
// text; without a line feed the whole input is the text and the size is 1000. Any broken promise aborts.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/media_range.h"

namespace {

void check(std::optional<pellumo::ByteRange> range, uint64_t total) {
    if (range && (range->start > range->end || range->end >= total)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    uint64_t total = 1000;
    if (const size_t lf = input.find('\n'); lf != std::string_view::npos) {
        total = 0;
        // Sizes wrap rather than stop, so the fuzzer reaches the largest ones too.
        for (char c : input.substr(0, lf)) total = total * 10 + static_cast<uint8_t>(c - '0') % 10;
        input.remove_prefix(lf + 1);
    }
    check(pellumo::parse_range(input, total), total);
    const auto whole = pellumo::parse_range(std::nullopt, total);
    if (total == 0 ? whole.has_value() : whole != pellumo::ByteRange{0, total - 1}) std::abort();
    return 0;
}
