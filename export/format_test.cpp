/*
 * Tests the export options as plain functions, with no encoder run. format_args is checked for
 * argument runs that must sit next to each other in order. The name parsers are checked for round
 * trips and refusals, with_format for what a change of format keeps, and export_output_size for
 * how the chosen size fits landscape and portrait recordings.
 */
#include "export/format.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace pellumo {
namespace {

// True when `run` occurs as one unbroken stretch of `args`, so {"-preset", "medium"} proves the
// value directly follows its flag rather than appearing elsewhere.
bool holds(const std::vector<std::string>& args, std::vector<std::string> run) {
    return std::search(args.begin(), args.end(), run.begin(), run.end()) != args.end();
}

TEST(FormatArgs, EachFormatAndQualityHasItsCodecsAndContainer) {
    struct Case {
        ExportOptions options;
        std::vector<std::vector<std::string>> runs;  // each found in order, somewhere in the arguments
    } cases[] = {
        {{ExportFormat::Mp4, ExportQuality::Balanced, 1920, 60},
         {{"-c:v", "libx264", "-preset", "medium", "-level:v", "4.2", "-b:v", "12441600", "-c:a", "aac", "-b:a", "192k",
           "-movflags", "+faststart", "/o/t.mp4"}}},
        {{ExportFormat::Mp4, ExportQuality::Small, 1920, 60}, {{"-preset", "medium"}, {"-crf", "28"}}},
        {{ExportFormat::Mp4, ExportQuality::Best, 1920, 60}, {{"-preset", "slow"}, {"-crf", "18"}}},
        {{ExportFormat::WebM, ExportQuality::Balanced, 1920, 30},
         {{"-c:v", "libvpx-vp9", "-crf", "33", "-b:v", "6220800"},
          {"-cpu-used", "4"},
          {"-c:a", "libopus"},
          {"-f", "webm", "/o/t.mp4"}}},
        {{ExportFormat::WebM, ExportQuality::Small, 1920, 30}, {{"-crf", "40"}}},
        {{ExportFormat::WebM, ExportQuality::Best, 1920, 30}, {{"-crf", "24"}, {"-cpu-used", "2"}}},
        {{ExportFormat::Gif, ExportQuality::Balanced, 720, 15},
         {{"-vf",
           "split[a][b];[a]palettegen=max_colors=256:stats_mode=full[p];[b][p]paletteuse=dither=bayer:bayer_scale=3:"
           "diff_mode=rectangle",
           "-f", "gif", "/o/t.mp4"}}},
        {{ExportFormat::Gif, ExportQuality::Small, 720, 15}, {{"-vf"}}},
    };
    // The expected video bitrates equal width × height × fps / 10 for the 1920 × 1080 picture:
    // 12441600 at 60 fps, 6220800 at 30.
    for (const auto& c : cases) {
        // Every case writes to the same .mp4 path, so the WebM and GIF cases prove the container
        // comes from the "-f" argument just before the path, not from the extension.
        const auto args = format_args(c.options, {1920, 1080}, "/o/t.mp4");
        const std::string what =
            std::string(format_name(c.options.format)) + " " + std::string(quality_name(c.options.quality));
        for (const auto& run : c.runs) EXPECT_TRUE(holds(args, run)) << what << ": " << run[0];
        EXPECT_EQ(args.back(), "/o/t.mp4") << what;
        // Videos carry the colour tags the preview's colours are read with; a GIF is RGB itself.
        EXPECT_EQ(holds(args, {"-color_primaries", "bt709"}), c.options.format != ExportFormat::Gif) << what;
        // Audio codec arguments appear exactly when has_sound says the format carries sound.
        EXPECT_EQ(holds(args, {"-c:a"}), has_sound(c.options.format)) << what;
    }
    // Only format and quality are given here, the rest left at their defaults; the second argument
    // carries a palette of 128 colours for Small where Balanced has 256.
    EXPECT_NE(format_args({ExportFormat::Gif, ExportQuality::Small}, {640, 360}, "x")[1].find("max_colors=128"),
              std::string::npos);
}

TEST(ExportOptions, NamesReadBackAndOthersAreRefused) {
    for (ExportFormat f : {ExportFormat::Mp4, ExportFormat::WebM, ExportFormat::Gif})
        EXPECT_EQ(format_named(format_name(f)), f);
    for (ExportQuality q : {ExportQuality::Small, ExportQuality::Balanced, ExportQuality::Best})
        EXPECT_EQ(quality_named(quality_name(q)), q);
    // Parsing is exact: upper case, a trailing space, an empty name and near names are all
    // refused.
    for (const char* wrong : {"", "MP4", "mov", "gif ", "webm2"}) EXPECT_FALSE(format_named(wrong)) << wrong;
    EXPECT_FALSE(quality_named("smaller"));
    EXPECT_EQ(quality_label(ExportQuality::Small), "Smaller file");
}

TEST(ExportOptions, AnotherFormatKeepsWhatItOffers) {
    struct Case {
        ExportOptions from;
        ExportFormat to;
        ExportOptions expected;
    } cases[] = {
        // The videos share sizes and rates.
        {{ExportFormat::Mp4, ExportQuality::Best, 2560, 30},
         ExportFormat::WebM,
         {ExportFormat::WebM, ExportQuality::Best, 2560, 30}},
        // A GIF offers neither 2560 nor 60 fps: its own choices; 30 fps it does offer.
        {{ExportFormat::Mp4, ExportQuality::Small, 2560, 60},
         ExportFormat::Gif,
         {ExportFormat::Gif, ExportQuality::Small, 720, 15}},
        {{ExportFormat::WebM, ExportQuality::Balanced, 1920, 30},
         ExportFormat::Gif,
         {ExportFormat::Gif, ExportQuality::Balanced, 720, 30}},
        // Back from a GIF: the videos' own size.
        {{ExportFormat::Gif, ExportQuality::Balanced, 1080, 30},
         ExportFormat::Mp4,
         {ExportFormat::Mp4, ExportQuality::Balanced, 1920, 30}},
    };
    // Quality always carries over; size and rate carry over only where the target format offers
    // them.
    for (const auto& c : cases) EXPECT_EQ(with_format(c.from, c.to), c.expected) << format_name(c.to);
}

TEST(ExportOutputSize, IsAVideosLongSideAndAGifsWidth) {
    Project wide = Project::from_recording(1, 1920, 1080, {});
    Project standing = Project::from_recording(1, 1080, 1920, {});
    struct Case {
        const Project* project;
        ExportOptions options;
        OutputSize size;
    } cases[] = {
        {&wide, {ExportFormat::Mp4, ExportQuality::Balanced, 1920, 60}, {1920, 1080}},
        {&wide, {ExportFormat::Gif, ExportQuality::Balanced, 480, 15}, {480, 270}},
        {&standing, {ExportFormat::WebM, ExportQuality::Balanced, 1920, 60}, {1080, 1920}},
        {&standing, {ExportFormat::Gif, ExportQuality::Balanced, 480, 15}, {480, 854}},
    };
    // A video's size is its long side, a GIF's its width, and the other side follows the aspect:
    // 480 × 1080 / 1920 = 270, and for the portrait GIF 480 × 1920 / 1080 ≈ 853.3, expected as
    // 854.
    for (const auto& c : cases)
        EXPECT_EQ(export_output_size(*c.project, c.options), c.size)
            << format_name(c.options.format) << " " << c.options.size;
}

}  // namespace
}  // namespace pellumo
