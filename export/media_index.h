#pragma once
// What a media file holds, read in-process without decoding a picture. The export checks with it that
// the file its encoder wrote is whole before it takes the final name: an ffmpeg that exits 0 has not
// always written what it was given.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/error.h"
#include "core/project.h"
#include "core/take.h"

namespace pellumo {

struct Mp4Index {
    std::uint64_t pictures = 0;  // samples of the first video stream
    std::optional<Span> sound;   // seconds of the first sound stream on the file's timeline; none without sound
    bool operator==(const Mp4Index&) const = default;
};

// Reads an MP4 file's index. An error when the file is empty, is no MP4, or is cut short (a sample its
// index lists lies beyond its end). The errors say "The file ...": the caller names the file.
Result<Mp4Index> read_mp4_index(const std::filesystem::path& file);

// The same for a file of any container ffmpeg reads (WebM, GIF), from its packets: a file cut short
// holds fewer of them, or none. "The file ..." errors as above.
Result<Mp4Index> read_media_index(const std::filesystem::path& file);

// Seconds on the file's timeline that its first sound stream covers, read from its packets (the
// picture's are skipped); none when it has no sound. Any container ffmpeg reads.
Result<std::optional<Span>> sound_span(const std::filesystem::path& file);

// Which source each sound stream of a recording holds, in the file's order, by the handler names the recorder
// gives them (a stream not named as the computer's sound is the microphone's); empty when the file can't be read
// or has no sound. Only the header is read.
std::vector<SoundSource> recorded_sound_sources(const std::filesystem::path& file);

// A recording stored on its side with a display matrix that turns it a quarter (a phone's, or one
// turned by another program) is shown upright by players and by ffmpeg's decoder, its width and height
// swapped. A project whose picture is the stored size gets the shown one, so that the scene lays out
// the upright picture the export decodes and the preview plays, never a squashed one. Nothing changes
// when the file can't be read or is not turned.
void fit_to_shown_picture(Project& project, const std::filesystem::path& video);

}  // namespace pellumo
