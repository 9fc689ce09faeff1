// `pellumo takes`: the takes of the library, newest first: name, length, picture size, file size.
#include <cstdio>
#include <string>

#include "app/library.h"
#include "cli/commands.h"

namespace pellumo::cli {
namespace {

std::string file_size_text(std::uint64_t bytes) {
    char buf[32];
    if (bytes < 1000) std::snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(bytes));
    else if (bytes < 1'000'000) std::snprintf(buf, sizeof buf, "%.1f kB", double(bytes) / 1e3);
    else if (bytes < 1'000'000'000) std::snprintf(buf, sizeof buf, "%.1f MB", double(bytes) / 1e6);
    else std::snprintf(buf, sizeof buf, "%.1f GB", double(bytes) / 1e9);
    return buf;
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
        const std::string size = take.project ? std::to_string(take.project->width) + "x" + std::to_string(take.project->height) : "-";
        std::printf("%s\t%s\t%s\t%s\n", take.name.c_str(), length.c_str(), size.c_str(), file_size_text(take.size).c_str());
    }
    return 0;
}

}  // namespace pellumo::cli
