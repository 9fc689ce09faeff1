#pragma once
// What the subcommands share in reading their arguments.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace pellumo::cli {

// The number that is the whole text; a floating one must be finite.
template <class T>
std::optional<T> parse_number(std::string_view text) {
    T v{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    if constexpr (std::is_floating_point_v<T>)
        if (!std::isfinite(v)) return std::nullopt;
    return v;
}

// Says what was wrong with the arguments and how the command is called; 2 is its exit code.
inline int usage_error(const char* command, const std::string& message, const char* usage) {
    std::fprintf(stderr, "pellumo %s: %s\n%s", command, message.c_str(), usage);
    return 2;
}

// An argument that is no option names the take folder, once; otherwise the usage error's text.
inline std::optional<std::string> take_folder_argument(std::string_view a,
                                                       std::optional<std::filesystem::path>& folder) {
    if (a.starts_with("-") && a != "-") return "unknown option \"" + std::string(a) + "\"";
    if (folder) return "one take folder only";
    folder = std::filesystem::path(a);
    return std::nullopt;
}

}  // namespace pellumo::cli
