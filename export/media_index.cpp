/*
 * Reads what a media file holds through libavformat, without decoding a picture. read_mp4_index
 * trusts the MP4 sample index and a walk of the top-level box sizes to find a file cut short.
 * read_media_index and sound_span instead read every packet, so they work for containers without
 * such an index. recorded_sound_sources and fit_to_shown_picture open only the header, to name the
 * sound streams by their handler names and to swap a project's width and height for a recording
 * turned a quarter. All of them open files through open_input, whose Input closes the context when
 * it goes out of scope.
 */
#include "export/media_index.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/display.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace pellumo {
namespace {

// avformat_close_input takes the pointer's address and nulls it; the deleter hands it a copy.
struct InputClose {
    void operator()(AVFormatContext* ic) const { avformat_close_input(&ic); }
};
using Input = std::unique_ptr<AVFormatContext, InputClose>;

std::string av_text(int err) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(err, buf, sizeof buf);
    return buf;
}

// `header_only` skips the index: a long fragmented recording's fragments are then not all read, which
// takes a while, when only the header is asked about.
Result<Input> open_input(const fs::path& file, bool header_only = false) {
    // Allocated first so the flag can be set before the header is read; on a failed open
    // libavformat frees this context itself.
    AVFormatContext* raw = avformat_alloc_context();
    if (!raw) return fail("out of memory");
    if (header_only) raw->flags |= AVFMT_FLAG_IGNIDX;
    if (int err = avformat_open_input(&raw, file.c_str(), nullptr, nullptr); err < 0) return fail(av_text(err));
    return Input(raw);
}

// The samples of a stream that count: an encoder's priming, which players skip, does not.
std::vector<const AVIndexEntry*> samples_of(AVStream* stream) {
    std::vector<const AVIndexEntry*> samples;
    const int n = avformat_index_get_entries_count(stream);
    for (int i = 0; i < n; ++i)
        if (const AVIndexEntry* e = avformat_index_get_entry(stream, i); e && !(e->flags & AVINDEX_DISCARD_FRAME))
            samples.push_back(e);
    return samples;
}

// Where the file's top-level boxes say it ends: a file cut short ends before its last box does.
std::uint64_t end_of_boxes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::uint64_t at = 0;
    for (;;) {
        unsigned char head[16];
        in.seekg(std::streamoff(at));
        if (!in.read(reinterpret_cast<char*>(head), 8)) return at;
        std::uint64_t size = 0;
        for (int i = 0; i < 4; ++i) size = size << 8 | head[i];
        if (size == 1) {  // a 64-bit size follows the type
            // Too few bytes for the 64-bit size: at + 16 lies past the end, so the file counts as
            // cut short.
            if (!in.read(reinterpret_cast<char*>(head + 8), 8)) return at + 16;
            size = 0;
            for (int i = 8; i < 16; ++i) size = size << 8 | head[i];
        }
        if (size == 0) return at;  // the box runs to the end of the file, wherever that is
        // A size below 8 can't hold its own header; the walk stops with an end inside the file.
        if (size < 8) return at + 8;
        // at + size would overflow; the largest value exceeds any file size and so reports the
        // file cut short.
        if (size > std::uint64_t(std::numeric_limits<std::streamoff>::max()) - at)
            return std::numeric_limits<std::uint64_t>::max();
        at += size;
    }
}

}  // namespace

Result<Mp4Index> read_mp4_index(const fs::path& file) {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    if (ec) return fail(Error(ec.message()).context("The file can't be read"));
    if (size == 0) return fail("The file is empty");
    auto input = open_input(file);
    if (!input) return fail(std::move(input).error().context("The file is not a whole MP4 file"));
    AVFormatContext* ic = input->get();
    // The demuxer's name list must include "mp4", so other containers libavformat opens are
    // refused.
    if (!std::strstr(ic->iformat->name, "mp4")) return fail("The file is not an MP4 file");
    if (const auto end = end_of_boxes(file); end > size)
        return fail("The file is cut short: it has " + std::to_string(size) + " bytes where its boxes need " +
                    std::to_string(end));

    Mp4Index index;
    std::int64_t end_of_samples = 0;
    bool video = false;
    for (unsigned i = 0; i < ic->nb_streams; ++i) {
        AVStream* stream = ic->streams[i];
        const auto samples = samples_of(stream);
        // The furthest byte any sample of any stream reaches, pos + size, checked against the
        // file's size below.
        for (const AVIndexEntry* e : samples) end_of_samples = std::max(end_of_samples, e->pos + std::int64_t(e->size));
        const AVMediaType type = stream->codecpar->codec_type;
        if (type == AVMEDIA_TYPE_VIDEO && !video) {
            video = true;
            index.pictures = samples.size();
        } else if (type == AVMEDIA_TYPE_AUDIO && !index.sound && !samples.empty()) {
            // The last sample lasts as long as the one before it: sound encoders cut even frames.
            const std::int64_t first = samples.front()->timestamp, last = samples.back()->timestamp;
            // With a time base of 1/48000 and timestamps 0, 1024, 2048, the step is 1024 and the
            // span runs from 0 to 3072 / 48000 = 0.064 s; a single sample falls back to the
            // codec's frame size.
            const std::int64_t step = samples.size() > 1 ? last - samples[samples.size() - 2]->timestamp
                                                         : std::int64_t(stream->codecpar->frame_size);
            const double unit = av_q2d(stream->time_base);
            index.sound = Span{double(first) * unit, double(last + step) * unit};
        }
    }
    if (end_of_samples > std::int64_t(size))
        return fail("The file is cut short: it has " + std::to_string(size) + " bytes where its index lists " +
                    std::to_string(end_of_samples));
    return index;
}

// Reads every packet instead of trusting an index; any read error other than end of file fails, so
// a file that stops partway through is reported.
Result<Mp4Index> read_media_index(const fs::path& file) {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    if (ec) return fail(Error(ec.message()).context("The file can't be read"));
    if (size == 0) return fail("The file is empty");
    auto input = open_input(file);
    if (!input) return fail(std::move(input).error().context("The file is not a whole video file"));
    AVFormatContext* ic = input->get();
    // Negative when there is no such stream; no packet index then matches, so the count stays 0 or
    // the span empty.
    const int picture = av_find_best_stream(ic, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    const int sound = av_find_best_stream(ic, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    std::unique_ptr<AVPacket, void (*)(AVPacket*)> packet(av_packet_alloc(), [](AVPacket* p) { av_packet_free(&p); });
    Mp4Index index;
    const double unit = sound >= 0 ? av_q2d(ic->streams[sound]->time_base) : 0;
    int err = 0;
    while ((err = av_read_frame(ic, packet.get())) >= 0) {
        if (packet->stream_index == picture) {
            ++index.pictures;
        } else if (packet->stream_index == sound && packet->pts != AV_NOPTS_VALUE) {
            const double start = double(packet->pts) * unit;
            // A negative duration counts as 0, and the span grows to the earliest start and the
            // latest end over all packets.
            const double end = double(packet->pts + std::max<std::int64_t>(packet->duration, 0)) * unit;
            index.sound = index.sound ? Span{std::min(index.sound->first, start), std::max(index.sound->second, end)}
                                      : Span{start, end};
        }
        av_packet_unref(packet.get());
    }
    if (err != AVERROR_EOF) return fail(Error(av_text(err)).context("The file is not a whole video file"));
    return index;
}

Result<std::optional<Span>> sound_span(const fs::path& file) {
    Input input = TRY(open_input(file));
    AVFormatContext* ic = input.get();
    const int sound = av_find_best_stream(ic, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (sound < 0) return std::optional<Span>();
    for (unsigned i = 0; i < ic->nb_streams; ++i)
        if (int(i) != sound) ic->streams[i]->discard = AVDISCARD_ALL;
    const double unit = av_q2d(ic->streams[sound]->time_base);
    std::unique_ptr<AVPacket, void (*)(AVPacket*)> packet(av_packet_alloc(), [](AVPacket* p) { av_packet_free(&p); });
    std::optional<Span> span;
    while (av_read_frame(ic, packet.get()) >= 0) {
        if (packet->stream_index == sound && packet->pts != AV_NOPTS_VALUE) {
            const double start = double(packet->pts) * unit;
            const double end = double(packet->pts + std::max<std::int64_t>(packet->duration, 0)) * unit;
            span = span ? Span{std::min(span->first, start), std::max(span->second, end)} : Span{start, end};
        }
        av_packet_unref(packet.get());
    }
    return span;
}

std::vector<SoundSource> recorded_sound_sources(const fs::path& file) {
    std::vector<SoundSource> sources;
    auto input = open_input(file, true);
    if (!input) return sources;
    for (unsigned k = 0; k < (*input)->nb_streams; ++k) {
        const AVStream* stream = (*input)->streams[k];
        if (stream->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
        const AVDictionaryEntry* name = av_dict_get(stream->metadata, "handler_name", nullptr, 0);
        // A stream without a handler name, or with any other name, counts as the microphone.
        sources.push_back(name && std::strcmp(name->value, kComputerSoundStreamName) == 0 ? SoundSource::ComputerSound
                                                                                        : SoundSource::Microphone);
    }
    return sources;
}

void fit_to_shown_picture(Project& project, const fs::path& video) {
    auto input = open_input(video, true);
    if (!input) return;
    AVFormatContext* ic = input->get();
    const int picture = av_find_best_stream(ic, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (picture < 0) return;
    const AVStream* stream = ic->streams[picture];
    const auto* matrix =
        reinterpret_cast<const std::int32_t*>(av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr));
    if (!matrix) return;
    const double degrees = av_display_rotation_get(matrix);
    // -90° gives llround(-1) = -1, and -1 % 2 is not 0, so the sides are swapped; 180° gives 2 and
    // nothing changes; NaN means the matrix is no rotation.
    if (std::isnan(degrees) || std::llround(degrees / 90) % 2 == 0) return;
    const auto width = std::uint32_t(stream->codecpar->width), height = std::uint32_t(stream->codecpar->height);
    // Swapped only while the project still holds the stored size, so a second call leaves an
    // already swapped project as it is.
    if (project.width == width && project.height == height) std::swap(project.width, project.height);
}

}  // namespace pellumo
