/*
 * Tests trim on empty input, all-blank input, inner blanks and a UTF-8 no-break space. Also tests
 * hex on fixed bytes and on no bytes.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace pellumo {
namespace {

TEST(Trim, DropsAsciiBlanksAtBothEndsOnly) {
    const struct {
        std::string_view in, out;
    } cases[] = {
        {"", ""},
        {" \t\r\n\f\v", ""},
        {"  bytes=0-1 \r\n", "bytes=0-1"},
        {"a \t b", "a \t b"},                        // blanks inside stay
        {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},  // a no-break space is not ASCII blank
    };
    // The quoted input printed with a failure shows which case broke, blanks included.
    for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << '"' << c.in << '"';
}

TEST(Hex, TwoLowercaseDigitsEachByte) {
    const unsigned char bytes[] = {0x00, 0x0f, 0xa0, 0xff};
    EXPECT_EQ(hex(bytes), "000fa0ff");
    // No bytes give an empty string.
    EXPECT_EQ(hex({}), "");
}

}  // namespace
}  // namespace pellumo
