// Any bytes given to a reader of the take's files give a value or an error, never a crash or a hang.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

#include "core/events.h"
#include "core/project.h"

#ifndef PELLUMO_FUZZ_READER
#error "PELLUMO_FUZZ_READER names the reader"
#endif

namespace {

template <class Reader>
void read(std::string_view text) {
    auto value = Reader::parse(text);
    // The pointer log's quick scan must read exactly as its general reader: the same log to the
    // sign of a zero, or the same message.
    if constexpr (std::is_same_v<Reader, pellumo::EventLog>) {
        auto general = Reader::parse_general(text);
        if (value.has_value() != general.has_value()) __builtin_trap();
        if (value && (!(*value == *general) || value->to_json() != general->to_json())) __builtin_trap();
        if (!value && value.error().text() != general.error().text()) __builtin_trap();
    }
    // What reads must write and read back to the same value, so a saved file always opens again.
    if (value) {
        auto again = Reader::parse(value->to_json());
        if (!again || !(*again == *value)) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    read<pellumo::PELLUMO_FUZZ_READER>(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
