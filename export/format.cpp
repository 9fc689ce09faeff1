#include "export/format.h"

#include <algorithm>

#include "export/export.h"

namespace pellumo {
namespace {

constexpr SizeOption kVideoSizes[] = {{"1080p", 1920}, {"1440p", 2560}, {"4K", 3840}};
constexpr std::uint32_t kVideoRates[] = {30, 60};
// A GIF stores every pixel of every changed area with at most 256 colours: small pictures and few frames keep it
// a size a chat or a README takes.
constexpr SizeOption kGifSizes[] = {{"480", 480}, {"720", 720}, {"1080", 1080}};
constexpr std::uint32_t kGifRates[] = {10, 15, 30};

constexpr ExportFormat kFormats[] = {ExportFormat::Mp4, ExportFormat::WebM, ExportFormat::Gif};
constexpr ExportQuality kQualities[] = {ExportQuality::Small, ExportQuality::Balanced, ExportQuality::Best};

// The colour tags and range every video format carries, so players show the drawn colours as the preview does.
const std::vector<std::string> kBt709Picture{"-vf",
                                             "scale=out_color_matrix=bt709:out_range=tv",
                                             "-pix_fmt",
                                             "yuv420p",
                                             "-colorspace",
                                             "bt709",
                                             "-color_primaries",
                                             "bt709",
                                             "-color_trc",
                                             "bt709"};

std::vector<std::string> mp4_args(const ExportOptions& o, OutputSize out, std::uint32_t fps) {
    const std::string level = level_text(h264_level(out.width, out.height, fps));
    auto a = kBt709Picture;
    a.insert(a.end(), {"-c:v", "libx264"});
    // Balanced is a fixed bitrate for the size and rate; the others let the encoder spend what the picture needs
    // at a fixed quality, with a slower search for Best.
    switch (o.quality) {
        case ExportQuality::Balanced:
            a.insert(a.end(), {"-preset", "medium", "-level:v", level, "-b:v",
                               std::to_string(export_bitrate(out.width, out.height, fps))});
            break;
        case ExportQuality::Small:
            a.insert(a.end(), {"-preset", "medium", "-level:v", level, "-crf", "28"});
            break;
        case ExportQuality::Best: a.insert(a.end(), {"-preset", "slow", "-level:v", level, "-crf", "18"}); break;
    }
    a.insert(a.end(), {"-c:a", "aac", "-b:a", "192k", "-movflags", "+faststart"});
    return a;
}

std::vector<std::string> webm_args(const ExportOptions& o, OutputSize out, std::uint32_t fps) {
    // Constrained quality: a quality to keep, under a ceiling of the MP4's bitrate for the size.
    const char* crf = o.quality == ExportQuality::Small ? "40" : o.quality == ExportQuality::Balanced ? "33" : "24";
    const char* speed = o.quality == ExportQuality::Best ? "2" : "4";
    auto a = kBt709Picture;
    a.insert(a.end(), {"-c:v", "libvpx-vp9", "-crf", crf, "-b:v",
                       std::to_string(export_bitrate(out.width, out.height, fps)), "-deadline", "good", "-cpu-used",
                       speed, "-row-mt", "1", "-c:a", "libopus", "-b:a", "128k", "-f", "webm"});
    return a;
}

std::vector<std::string> gif_args(const ExportOptions& o) {
    // One palette for the whole file, made from every drawn frame, so a colour never changes between frames. An
    // ordered dither suits screen content: flat areas stay flat, and a pixel that didn't change keeps its dots, so
    // only the areas that changed are stored again (diff_mode). Best dithers finest; Smaller file uses fewer colours.
    const char* colours = o.quality == ExportQuality::Small ? "128" : "256";
    const char* scale = o.quality == ExportQuality::Small ? "5" : o.quality == ExportQuality::Balanced ? "3" : "2";
    return {"-vf",
            std::string("split[a][b];[a]palettegen=max_colors=") + colours +
                ":stats_mode=full[p];[b][p]paletteuse=dither=bayer:bayer_scale=" + scale + ":diff_mode=rectangle",
            "-f", "gif"};
}

}  // namespace

std::string_view format_name(ExportFormat format) {
    switch (format) {
        case ExportFormat::WebM: return "webm";
        case ExportFormat::Gif: return "gif";
        default: return "mp4";
    }
}

std::optional<ExportFormat> format_named(std::string_view name) {
    for (ExportFormat f : kFormats)
        if (format_name(f) == name) return f;
    return std::nullopt;
}

std::string_view format_label(ExportFormat format) {
    switch (format) {
        case ExportFormat::WebM: return "WebM";
        case ExportFormat::Gif: return "GIF";
        default: return "MP4";
    }
}

std::string_view quality_name(ExportQuality quality) {
    switch (quality) {
        case ExportQuality::Small: return "small";
        case ExportQuality::Best: return "best";
        default: return "balanced";
    }
}

std::optional<ExportQuality> quality_named(std::string_view name) {
    for (ExportQuality q : kQualities)
        if (quality_name(q) == name) return q;
    return std::nullopt;
}

std::string_view quality_label(ExportQuality quality) {
    switch (quality) {
        case ExportQuality::Small: return "Smaller file";
        case ExportQuality::Best: return "Best";
        default: return "Balanced";
    }
}

bool has_sound(ExportFormat format) { return format != ExportFormat::Gif; }

std::span<const SizeOption> size_options(ExportFormat format) {
    if (format == ExportFormat::Gif) return kGifSizes;
    return kVideoSizes;
}

std::span<const std::uint32_t> rate_options(ExportFormat format) {
    if (format == ExportFormat::Gif) return kGifRates;
    return kVideoRates;
}

ExportOptions default_options(ExportFormat format) {
    if (format == ExportFormat::Gif) return {format, ExportQuality::Balanced, 720, 15};
    return {format, ExportQuality::Balanced, 1920, 60};
}

ExportOptions with_format(ExportOptions options, ExportFormat format) {
    ExportOptions next = default_options(format);
    next.quality = options.quality;
    const auto sizes = size_options(format);
    if (std::ranges::any_of(sizes, [&](const SizeOption& s) { return s.size == options.size; }))
        next.size = options.size;
    if (std::ranges::find(rate_options(format), options.fps) != rate_options(format).end()) next.fps = options.fps;
    return next;
}

OutputSize export_output_size(const Project& project, const ExportOptions& options) {
    OutputSize out = output_size(project, options.size);
    // A standing GIF is as wide as asked: its long side is its height.
    if (options.format == ExportFormat::Gif && out.height > out.width) {
        std::uint32_t long_side = even_size(float(options.size) * float(out.height) / float(out.width));
        out = output_size(project, long_side);
        // Rounding may leave it a pixel or two narrower.
        for (int step = 0; step < 4 && out.width < options.size; ++step) out = output_size(project, long_side += 2);
    }
    return out;
}

std::vector<std::string> format_args(const ExportOptions& options, OutputSize out, const std::string& output) {
    const std::uint32_t fps = std::max(options.fps, 1u);
    std::vector<std::string> a;
    switch (options.format) {
        case ExportFormat::Mp4: a = mp4_args(options, out, fps); break;
        case ExportFormat::WebM: a = webm_args(options, out, fps); break;
        case ExportFormat::Gif: a = gif_args(options); break;
    }
    a.push_back(output);
    return a;
}

}  // namespace pellumo
