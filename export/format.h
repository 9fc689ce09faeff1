#pragma once
// The kinds of file an export writes and how hard the encoder squeezes them: the container, the codecs and their
// settings. The frames are drawn the same way for every format; only the encoder's arguments differ.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/project.h"
#include "render/scene.h"

namespace pellumo {

// MP4: H.264/AAC, plays everywhere. WebM: VP9/Opus, for web pages. GIF: no sound, for READMEs and chats.
enum class ExportFormat { Mp4, WebM, Gif };
enum class ExportQuality { Small, Balanced, Best };

struct ExportOptions {
    ExportFormat format = ExportFormat::Mp4;
    ExportQuality quality = ExportQuality::Balanced;
    std::uint32_t size = 1920;  // pixels: the long side of a video, the width of a GIF
    std::uint32_t fps = 60;     // 0 counts as 1
    bool operator==(const ExportOptions&) const = default;
};

// A choice offered to the user: its label and its value.
struct SizeOption {
    const char* label;
    std::uint32_t size;
};

// "mp4", "webm", "gif": the word the command line takes and the file's extension without its dot.
std::string_view format_name(ExportFormat format);
std::optional<ExportFormat> format_named(std::string_view name);
// "MP4", "WebM", "GIF".
std::string_view format_label(ExportFormat format);
// "small", "balanced", "best", and "Smaller file", "Balanced", "Best".
std::string_view quality_name(ExportQuality quality);
std::optional<ExportQuality> quality_named(std::string_view name);
std::string_view quality_label(ExportQuality quality);

bool has_sound(ExportFormat format);
// The sizes and frame rates offered, and the choice a format starts with: videos 1080p, 1440p, 4K at 30 or 60 fps
// (1080p at 60), GIFs 480, 720 or 1080 wide at 10, 15 or 30 fps (720 at 15).
std::span<const SizeOption> size_options(ExportFormat format);
std::span<const std::uint32_t> rate_options(ExportFormat format);
ExportOptions default_options(ExportFormat format);
// `options` for another format: its quality kept, its size and rate kept where the other format offers them.
ExportOptions with_format(ExportOptions options, ExportFormat format);

// The picture's size: the long side a video asks for, or a GIF's width.
OutputSize export_output_size(const Project& project, const ExportOptions& options);

// What comes after the inputs and the sound mapping in the encoder's command: the picture's filter, the codecs and
// their settings, the container, then `output`. MP4 at Balanced is the export as it always was.
std::vector<std::string> format_args(const ExportOptions& options, OutputSize out, const std::string& output);

}  // namespace pellumo
