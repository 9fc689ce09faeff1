#pragma once
// Byte ranges of the media server's requests. Kept free of the rest of the program so the fuzzer can build it alone.
#include <cstdint>
#include <optional>
#include <string_view>

namespace pellumo {

// An inclusive range of byte offsets, start <= end < the file's size.
struct ByteRange {
    uint64_t start = 0;
    uint64_t end = 0;
    bool operator==(const ByteRange&) const = default;
};

// The range a request asks for, given its Range header text (none when the request has no Range header) and
// the file's size. Only the first range of a list is served. No value means nothing can be served: an empty
// file, a text that is not "bytes=A-B" in one of its forms, or a range outside the file.
std::optional<ByteRange> parse_range(std::optional<std::string_view> text, uint64_t total);

}  // namespace pellumo
