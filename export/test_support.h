#pragma once
// Helpers shared by the export tests: temporary folders and small media made by the real ffmpeg.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/error.h"

namespace pellumo::test {

// A fresh folder under the system's temporary folder, removed with everything in it when dropped.
struct TempDir {
    std::filesystem::path path;
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
};

// The ffmpeg and ffprobe on PATH (Debian's), found once when the test program starts, before any
// test changes PATH.
const std::filesystem::path& system_ffmpeg();
const std::filesystem::path& system_ffprobe();

// Runs a program and returns its standard output; a failure or a non-zero exit is an error
// holding its standard error.
Result<std::string> run(const std::filesystem::path& program, std::vector<std::string> args);

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view text);

}  // namespace pellumo::test
