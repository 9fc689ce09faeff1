// `pellumo takes`: the takes of the library, newest first: name, length, picture size, file size,
// one take a line.
#include <cstdio>
#include <string>
#include <string_view>

#include "cli/commands.h"
#include "library/library.h"

namespace pellumo::cli {
namespace {

std::string file_size_text(std::uint64_t bytes) {
    char buf[32];
    if (bytes < 1000)
        std::snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(bytes));
    else if (bytes < 1'000'000)
        std::snprintf(buf, sizeof buf, "%.1f kB", double(bytes) / 1e3);
    else if (bytes < 1'000'000'000)
        std::snprintf(buf, sizeof buf, "%.1f MB", double(bytes) / 1e6);
    else
        std::snprintf(buf, sizeof buf, "%.1f GB", double(bytes) / 1e9);
    return buf;
}

// A name as one field of one line: a control character (a newline, a tab, a terminal's escape) is
// written as its escape, "\n", "\t" or "\x1b", and so a backslash is written "\\".
std::string escaped(std::string_view name) {
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        // The C1 controls, U+0080 to U+009F, are two bytes in UTF-8: 0xC2 0x80 to 0xC2 0x9F.
        const bool c1 = c == 0xc2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(name[i + 1]) <= 0x9f;
        char hex[8];
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\t')
            out += "\\t";
        else if (c == '\r')
            out += "\\r";
        else if (c < 0x20 || c == 0x7f) {
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else if (c1) {
            std::snprintf(hex, sizeof hex, "\\u%04x", static_cast<unsigned char>(name[++i]));
            out += hex;
        } else {
            out += char(c);
        }
    }
    return out;
}

}  // namespace

int takes(Args args) {
    if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
        std::fputs("usage: pellumo takes\n", stdout);
        return 0;
    }
    if (!args.empty()) {
        std::fputs("pellumo takes: takes no arguments\nusage: pellumo takes\n", stderr);
        return 2;
    }
    for (const Take& take : list_takes()) {
        // Without a readable project the length and picture size are unknown.
        const std::string length = take.project ? format_duration(take.project->duration) : "-";
        const std::string size =
            take.project ? std::to_string(take.project->width) + "x" + std::to_string(take.project->height) : "-";
        std::printf("%s\t%s\t%s\t%s\n", escaped(take.name).c_str(), length.c_str(), size.c_str(),
                    file_size_text(take.size).c_str());
    }
    return 0;
}

}  // namespace pellumo::cli
