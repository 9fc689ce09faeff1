// Any bytes given to a reader of the take's files give a value or an error, never a crash or a hang.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/events.h"
#include "core/project.h"

#ifndef PELLUMO_FUZZ_READER
#error "PELLUMO_FUZZ_READER names the reader"
#endif

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto value = pellumo::PELLUMO_FUZZ_READER::parse(text);
    // What reads must write and read back to the same value, so a saved file always opens again.
    if (value) {
        auto again = pellumo::PELLUMO_FUZZ_READER::parse(value->to_json());
        if (!again || !(*again == *value)) __builtin_trap();
    }
    return 0;
}
