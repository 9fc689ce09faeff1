#pragma once
// The ffmpeg executable: finding it, installing it into our own tools folder on first need, and
// how every ffmpeg process is started.
#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/process.h"

namespace pellumo {

inline constexpr const char* kFfmpegName = "ffmpeg";

// Called with the download's fraction in 0..1; callers without a display pass one that does nothing.
using InstallProgress = std::function<void(float)>;
// Returns true when the user wants to stop; callers that cannot cancel pass one that returns false.
using InstallCancel = std::function<bool()>;

// Our own tools folder: <user data>/Pellumo/tools, or ./Pellumo/tools when there is no data folder.
std::filesystem::path tools_folder();
// The sibling application's tools folder: <user data>/Sundrel/tools, or Sundrel/tools.
std::filesystem::path sibling_tools_folder();

// "ffmpeg-master-latest-linux64-gpl.zip": the release archive for this platform as a zip.
std::string ffmpeg_archive_name();
// Every form of the release archive the installer takes, the preferred first: the .tar.xz, then
// the .zip. The feed's checksum list decides which one is downloaded.
std::vector<std::string> ffmpeg_archive_names();
// Base address of the release feed, without a trailing slash: PELLUMO_FFMPEG_FEED when set,
// else the address the program was built with.
std::string release_base_url();

// The first existing non-folder we may execute among: the tools folder, the folders of PATH in order,
// /opt/homebrew/bin, /usr/local/bin, the sibling's tools folder. Nothing is cached.
std::optional<std::filesystem::path> find_ffmpeg();

// Downloads the release archive, checks it against the published SHA-256, and puts its ffmpeg in
// `folder`. Returns the executable's path. Concurrent installs into one folder take turns.
Result<std::filesystem::path> install_ffmpeg(const std::filesystem::path& folder, const InstallProgress& progress,
                                             const InstallCancel& cancel);

// find_ffmpeg(), else install_ffmpeg(tools_folder()), whose failure reads "Getting ffmpeg: ...".
Result<std::filesystem::path> ensure_ffmpeg(const InstallProgress& progress, const InstallCancel& cancel);

// A child process of the executable; callers add arguments and choose the streams they pipe.
platform::Command ffmpeg_command(const std::filesystem::path& executable);

// A file's name as ffmpeg is given it: absolute, so that a name beginning with "-" or with
// "word:" is always read as a file, never as an option or a protocol such as "pipe:" or "http:".
std::string ffmpeg_file_argument(const std::filesystem::path& file);

// What ffmpeg said when it failed on a file, as the user reads it: a trouble we know in plain words
// naming the file ("/take/screen.mov is not a whole video file: its index is missing"), else the
// file's name; ffmpeg's own words last, on one line (ffmpeg_text_line). `writing` is true for the
// file ffmpeg writes, false for one it reads.
Error ffmpeg_error(const std::filesystem::path& file, std::string_view text, bool writing = false);
// ffmpeg's standard error on one line: without its log prefixes ("[mov,mp4,... @ 0x5617d4113880] ")
// and the lines that only say it gave up, each line once, at most a few of them.
std::string ffmpeg_text_line(std::string_view text);

// ffmpeg's listing of a file's streams, what `ffmpeg -i FILE` writes to standard error, and its exit
// status; one listing answers both questions below. Setting `cancel` ends ffmpeg and gives the error
// "Cancelled".
struct StreamListing {
    std::string text;
    int code = 0;
};
Result<StreamListing> list_streams(const std::filesystem::path& executable, const std::filesystem::path& video,
                                   const std::atomic<bool>& cancel);

// Whether ffmpeg's listing of the video shows a sound stream. A failure to run ffmpeg is an error,
// and so is an ffmpeg that exits with an error without listing the input (a file it cannot read, a
// broken ffmpeg): "Reading the recording failed: " with its text. Setting `cancel` ends ffmpeg and
// gives the error "Cancelled".
Result<bool> has_audio_stream(const std::filesystem::path& executable, const std::filesystem::path& video);
Result<bool> has_audio_stream(const std::filesystem::path& executable, const std::filesystem::path& video,
                              const std::atomic<bool>& cancel);
Result<bool> has_audio_stream(const StreamListing& listing, const std::filesystem::path& video);

// The colour matrix the video's picture is read with, as the decoder's scaler names it ("bt709",
// "bt601", ...): the file's own tag, or for an untagged file the rule the preview's media framework
// follows (BT.709 above 576 lines, BT.601 up to them), so that the export and the preview agree.
std::string color_matrix_of_listing(std::string_view listing);
Result<std::string> recording_color_matrix(const std::filesystem::path& executable, const std::filesystem::path& video);
Result<std::string> recording_color_matrix(const std::filesystem::path& executable, const std::filesystem::path& video,
                                           const std::atomic<bool>& cancel);

}  // namespace pellumo
