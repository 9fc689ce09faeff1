#pragma once
// Small media made by the real ffmpeg, the ffmpeg and ffprobe that check results, and the files around them.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "testing/scoped.h"

namespace pellumo::testing {

// The ffmpeg and ffprobe on PATH (Debian's), found once when the test program starts, before any
// test changes PATH.
const std::filesystem::path& system_ffmpeg();
const std::filesystem::path& system_ffprobe();

// Runs a program and returns its standard output; a failure or a non-zero exit is an error
// holding its standard error.
Result<std::string> run(const std::filesystem::path& program, std::vector<std::string> args);

// The user data folder of the test program: a temporary folder of its own, named in XDG_DATA_HOME
// before any test runs, so no test ever touches the real one. clear_data_home() empties it.
const std::filesystem::path& data_home();
void clear_data_home();

// A small recording made by ffmpeg from generated sources: a blue picture with a red box over its
// middle half, and (when `sound`) a 440 Hz tone at half scale that is silent from gap_start to gap_end.
// From marked_start to marked_end the blue turns yellow, so a stretch can be told apart in the picture.
// `noise` sounds white noise in place of the tone: a sound no encoder can squeeze below its bitrate.
struct ScreenSpec {
    unsigned width = 320, height = 180;
    double seconds = 3;
    unsigned fps = 30;
    bool sound = true;
    double gap_start = 1, gap_end = 2;
    double marked_start = -1, marked_end = -1;
    bool noise = false;
};
Result<void> make_screen(const std::filesystem::path& file, const ScreenSpec& spec);

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view text);

}  // namespace pellumo::testing
