# Turns one file into a C++ source holding its bytes as a std::string_view:
#   cmake -DINPUT=file -DOUTPUT=file.cpp -DSYMBOL=name -P embed.cmake
# The view is `pellumo::assets::<SYMBOL>`; a NUL follows the bytes so texts can go to C APIs as they are.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Lines of 32 bytes keep the generated file readable by tools.
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${INPUT}; do not edit.
#include <string_view>
namespace pellumo::assets {
namespace {
const unsigned char bytes[] = {
${bytes}0x00};
}  // namespace
extern const std::string_view ${SYMBOL}(reinterpret_cast<const char*>(bytes), ${size});
}  // namespace pellumo::assets
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
