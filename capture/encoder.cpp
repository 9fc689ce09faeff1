#include "capture/encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/buffer.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}
#include <libyuv/convert.h>
#include <libyuv/planar_functions.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

#include "capture/libav.h"
#include "capture/pcm.h"
#include "base/queue.h"

namespace pellumo {

std::uint32_t video_bitrate(std::uint32_t width, std::uint32_t height, std::uint32_t fps) {
    const std::uint64_t bits = std::uint64_t(width) * height * fps / 25;
    return std::uint32_t(std::clamp<std::uint64_t>(bits, 2'000'000, 40'000'000));
}

namespace {

using av::CodecPtr;
using av::FramePtr;
using av::OutputPtr;
using av::PacketPtr;

constexpr int kEncoderNice = 5;  // below the frame grabbing, which must keep its beat

int align32(int v) { return (v + 31) & ~31; }

}  // namespace

// A fragmented file starts with a movie header whose length is still unknown (0). Readers that
// take the length from there, GStreamer among them and so the webview's player, would see only
// what the index at the end points at; once the file is complete its length is written in.
Result<void> write_movie_duration(const std::filesystem::path& path, double seconds) {
    const std::string failed = "Can't write \"" + path.string() + "\"";
    // A pipe has no header to go back to.
    std::error_code ec;
    if (std::filesystem::status(path, ec).type() == std::filesystem::file_type::fifo) return {};
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    if (!file) return fail(failed);
    auto read_u32 = [&](std::uint64_t at) {
        unsigned char b[4] = {};
        file.seekg(std::streamoff(at));
        file.read(reinterpret_cast<char*>(b), 4);
        return std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 | b[3];
    };
    auto write_be = [&](std::uint64_t at, std::uint64_t v, int bytes) {
        char b[8];
        for (int k = 0; k < bytes; ++k) b[k] = char(v >> (8 * (bytes - 1 - k)));
        file.seekp(std::streamoff(at));
        file.write(b, bytes);
    };
    // Boxes: ftyp, then moov holding mvhd first.
    std::uint64_t at = 0;
    for (int box = 0; box < 4 && file; ++box) {
        const std::uint32_t size = read_u32(at), type = read_u32(at + 4);
        if (!file || size < 8) break;
        if (type == 0x6d6f6f76 /* moov */ && read_u32(at + 12) == 0x6d766864 /* mvhd */) {
            const std::uint64_t mvhd = at + 8;
            const bool wide = (read_u32(mvhd + 8) >> 24) == 1;  // version 1: 64-bit times
            const std::uint32_t timescale = read_u32(mvhd + (wide ? 28 : 20));
            const auto duration = std::uint64_t(std::llround(std::max(seconds, 0.0) * timescale));
            if (wide)
                write_be(mvhd + 32, duration, 8);
            else
                write_be(mvhd + 24, std::min<std::uint64_t>(duration, 0xffffffffu), 4);
            file.flush();
            if (!file) return fail(failed);
            return {};
        }
        at += size;
    }
    return fail(failed + ": no movie header");
}
namespace {

struct End {
    bool finish;  // write the end of the file; false drops what is left
};
struct Sound {
    SoundChunk pcm;
    std::optional<std::int64_t> at;  // the first sound frame's place from time 0
    std::size_t track = 0;           // which sound stream
};
// A picture's pts holds its capture time in 100 ns units until the worker gives it its frame.
using Job = std::variant<FramePtr, Sound, End>;

}  // namespace

struct Encoder::Worker {
    EncoderSettings settings;
    OutputPtr output;
    CodecPtr video;
    AVStream* video_stream = nullptr;
    // One sound stream, its encoder and the samples waiting for a whole encoder frame.
    struct Track {
        SoundSource source = SoundSource::Microphone;
        CodecPtr codec;
        AVStream* stream = nullptr;
        std::vector<std::int16_t> pending;  // interleaved stereo
        std::int64_t frames_sent = 0;
        std::int64_t end() const { return frames_sent + std::int64_t(pending.size() / 2); }
    };
    std::vector<Track> tracks;
    PacketPtr packet{av_packet_alloc()};

    // The caller's side: pictures are converted into buffers from this pool.
    std::unique_ptr<AVBufferPool, av::PoolFree> pool;
    int linesize[3] = {};
    std::size_t plane_offset[3] = {};

    Queue<Job> jobs;
    std::atomic<std::size_t> pictures_waiting{0};
    std::size_t max_waiting = 2;
    std::thread thread;
    std::mutex error_mutex;
    std::optional<Error> error;  // the worker's first failure

    double end_seconds = 0;  // where the last picture or sound written ends

    // The worker's side of the pictures: the frame of the last one sent, and how many frames of
    // the time before it had no picture of their own.
    std::int64_t last_frame = -1;
    std::uint64_t repeated = 0;

    std::optional<Error> failure() {
        std::lock_guard lock(error_mutex);
        return error;
    }
    void set_failure(Error e) {
        std::lock_guard lock(error_mutex);
        if (!error) error = std::move(e);
    }

    Result<void> open();
    Result<CodecPtr> open_video();
    Result<CodecPtr> open_sound(std::uint32_t sample_rate);
    void run();
    Result<void> handle(Job& job);
    Result<void> send(AVCodecContext* codec, AVStream* stream, const AVFrame* frame);
    Result<void> encode_sound(Track& track, std::span<const std::int16_t> samples);
    Result<void> place_sound(const Sound& sound);
    Result<void> send_picture(FramePtr picture);
    Result<void> drain_sound(Track& track, bool all);
    Result<void> finish_file();
};

Result<CodecPtr> Encoder::Worker::open_video() {
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec) return fail("This system's libavcodec has no H.264 encoder (libx264)");
    CodecPtr c(avcodec_alloc_context3(codec));
    c->width = int(settings.width);
    c->height = int(settings.height);
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    // One tick a frame: the file declares its real, constant frame rate.
    c->time_base = AVRational{1, int(settings.fps)};
    c->framerate = AVRational{int(settings.fps), 1};
    c->sample_aspect_ratio = AVRational{1, 1};
    c->bit_rate = video_bitrate(settings.width, settings.height, settings.fps);
    // A key frame every two seconds keeps seeking in the editor quick.
    c->gop_size = int(settings.fps * 2);
    // The picture is converted with the BT.601 matrix in studio range; say so, so players agree.
    c->colorspace = AVCOL_SPC_SMPTE170M;
    c->color_range = AVCOL_RANGE_MPEG;
    if (output->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "preset", kX264Preset, 0);
    const int err = avcodec_open2(c.get(), codec, &options);
    av_dict_free(&options);
    if (err < 0) return fail("Can't start the H.264 encoder: " + av::text(err));
    return c;
}

Result<CodecPtr> Encoder::Worker::open_sound(std::uint32_t sample_rate) {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!codec) return fail("This system's libavcodec has no AAC encoder");
    CodecPtr c(avcodec_alloc_context3(codec));
    c->sample_fmt = AV_SAMPLE_FMT_FLTP;
    c->sample_rate = int(sample_rate);
    av_channel_layout_default(&c->ch_layout, 2);
    c->bit_rate = kSoundBitrate;
    c->time_base = AVRational{1, c->sample_rate};
    if (output->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (int err = avcodec_open2(c.get(), codec, nullptr); err < 0)
        return fail("Can't start the AAC encoder: " + av::text(err));
    return c;
}

Result<void> Encoder::Worker::open() {
    AVFormatContext* oc = nullptr;
    if (int err = avformat_alloc_output_context2(&oc, nullptr, "mp4", nullptr); err < 0)
        return fail("Can't create the MPEG-4 writer: " + av::text(err));
    output.reset(oc);

    video = TRY(open_video());
    video_stream = avformat_new_stream(oc, nullptr);
    video_stream->time_base = video->time_base;
    video_stream->avg_frame_rate = video->framerate;
    avcodec_parameters_from_context(video_stream->codecpar, video.get());
    for (auto [source, rate] : {std::pair(SoundSource::Microphone, settings.sample_rate),
                                std::pair(SoundSource::ComputerSound, settings.computer_sound_rate)}) {
        if (!rate) continue;
        Track& t = tracks.emplace_back();
        t.source = source;
        t.codec = TRY(open_sound(*rate));
        t.stream = avformat_new_stream(oc, nullptr);
        t.stream->time_base = t.codec->time_base;
        avcodec_parameters_from_context(t.stream->codecpar, t.codec.get());
        // Named, so that readers tell the voice from the computer's sound whichever streams a take has.
        av_dict_set(&t.stream->metadata, "handler_name",
                    source == SoundSource::Microphone ? kMicrophoneStreamName : kComputerSoundStreamName, 0);
    }

    const std::string path = settings.path.string();
    if (int err = avio_open(&oc->pb, path.c_str(), AVIO_FLAG_WRITE); err < 0)
        return fail("Can't create \"" + path + "\": " + av::text(err));
    // Each fragment goes to the disk as soon as it is cut, not when a write buffer happens to fill.
    oc->flags |= AVFMT_FLAG_FLUSH_PACKETS;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "movflags", kRecordingMovflags, 0);
    const int err = avformat_write_header(oc, &options);
    av_dict_free(&options);
    if (err < 0) return fail("Can't write \"" + path + "\": " + av::text(err));

    // One buffer holds the three planes of a picture.
    const int w = int(settings.width), h = int(settings.height);
    linesize[0] = align32(w);
    linesize[1] = linesize[2] = align32((w + 1) / 2);
    plane_offset[1] = std::size_t(linesize[0]) * h;
    plane_offset[2] = plane_offset[1] + std::size_t(linesize[1]) * ((h + 1) / 2);
    const std::size_t bytes = plane_offset[2] + std::size_t(linesize[2]) * ((h + 1) / 2);
    pool.reset(av_buffer_pool_init(bytes + 64, av_buffer_alloc));
    return {};
}

void Encoder::Worker::run() {
    while (auto job = jobs.pop()) {
        if (auto* end = std::get_if<End>(&*job)) {
            if (end->finish && !failure())
                if (auto r = finish_file(); !r) set_failure(std::move(r).error());
            return;
        }
        // After a failure the rest is taken and dropped, so the callers never wait on a full queue.
        if (failure()) {
            if (std::holds_alternative<FramePtr>(*job)) pictures_waiting.fetch_sub(1);
            continue;
        }
        if (auto r = handle(*job); !r) set_failure(std::move(r).error());
    }
}

Result<void> Encoder::Worker::send(AVCodecContext* codec, AVStream* stream, const AVFrame* frame) {
    if (int err = avcodec_send_frame(codec, frame); err < 0) return fail(av::text(err));
    for (;;) {
        const int err = avcodec_receive_packet(codec, packet.get());
        if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) return {};
        if (err < 0) return fail(av::text(err));
        packet->stream_index = stream->index;
        const double end = codec == video.get() ? double(packet->pts) * av_q2d(codec->time_base) + 1.0 / settings.fps
                                                : double(packet->pts + packet->duration) * av_q2d(codec->time_base);
        end_seconds = std::max(end_seconds, end);
        av_packet_rescale_ts(packet.get(), codec->time_base, stream->time_base);
        if (int w = av_interleaved_write_frame(output.get(), packet.get()); w < 0)
            return fail("Can't write \"" + settings.path.string() + "\": " + av::text(w));
    }
}

Result<void> Encoder::Worker::handle(Job& job) {
    if (auto* frame = std::get_if<FramePtr>(&job)) {
        auto sent = send_picture(std::move(*frame));
        pictures_waiting.fetch_sub(1);
        TRY_CONTEXT(std::move(sent), "Encoding the video");
        return {};
    }
    const Sound& sound = std::get<Sound>(job);
    TRY(place_sound(sound));
    TRY_CONTEXT(drain_sound(tracks[sound.track], false), "Encoding the sound");
    return {};
}

// The picture goes to the frame nearest its capture time, or the next free one while that is
// at most a frame later (pictures taken in a burst after a late tick); a picture that would have
// to go later still is left out, so the file never runs ahead of the clock. Frames left out
// between (the capture or the encoder fell behind) show the picture before: it simply lasts
// longer. Encoding copies of it would cost a busy encoder its time exactly when it has none.
Result<void> Encoder::Worker::send_picture(FramePtr picture) {
    const double exact = double(std::max<std::int64_t>(picture->pts, 0)) * settings.fps / 1e7;
    std::int64_t frame = std::llround(exact);
    if (frame <= last_frame) {
        if (double(last_frame + 1) - exact > 1.0) return {};
        frame = last_frame + 1;
    }
    if (last_frame >= 0) repeated += std::uint64_t(frame - last_frame - 1);
    picture->pts = frame;
    TRY(send(video.get(), video_stream, picture.get()));
    last_frame = frame;
    return {};
}

Result<void> Encoder::Worker::place_sound(const Sound& chunk) {
    auto& pending = tracks[chunk.track].pending;
    const auto* samples = reinterpret_cast<const std::int16_t*>(chunk.pcm.data());
    std::int64_t frames = std::int64_t(chunk.pcm.size() / 4), skip = 0;
    if (chunk.at) {
        const std::int64_t end = tracks[chunk.track].end();
        if (*chunk.at > end)
            pending.resize(pending.size() + std::size_t(*chunk.at - end) * 2, 0);
        else
            skip = std::min(end - *chunk.at, frames);
    }
    pending.insert(pending.end(), samples + skip * 2, samples + frames * 2);
    return {};
}

// Encodes whole encoder frames of the waiting samples; with `all`, the short rest too.
Result<void> Encoder::Worker::drain_sound(Track& track, bool all) {
    auto& pending = track.pending;
    const std::size_t frame = std::size_t(track.codec->frame_size);
    std::size_t used = 0;
    while (pending.size() - used >= frame * 2 || (all && pending.size() > used)) {
        const std::size_t n = std::min(frame, (pending.size() - used) / 2);
        TRY(encode_sound(track, std::span(pending).subspan(used, n * 2)));
        used += n * 2;
    }
    pending.erase(pending.begin(), pending.begin() + std::ptrdiff_t(used));
    return {};
}

Result<void> Encoder::Worker::encode_sound(Track& track, std::span<const std::int16_t> samples) {
    AVCodecContext* sound = track.codec.get();
    FramePtr f(av_frame_alloc());
    f->format = AV_SAMPLE_FMT_FLTP;
    f->sample_rate = sound->sample_rate;
    av_channel_layout_copy(&f->ch_layout, &sound->ch_layout);
    f->nb_samples = int(samples.size() / 2);
    if (int err = av_frame_get_buffer(f.get(), 0); err < 0) return fail(av::text(err));
    auto* left = reinterpret_cast<float*>(f->data[0]);
    auto* right = reinterpret_cast<float*>(f->data[1]);
    for (int k = 0; k < f->nb_samples; ++k) {
        left[k] = float(samples[2 * k]) / 32768.0f;
        right[k] = float(samples[2 * k + 1]) / 32768.0f;
    }
    // Sound is timed by its own count, so gaps or drift in the microphone never shift it.
    f->pts = track.frames_sent;
    track.frames_sent += f->nb_samples;
    return send(sound, track.stream, f.get());
}

Result<void> Encoder::Worker::finish_file() {
    TRY_CONTEXT(send(video.get(), video_stream, nullptr), "Encoding the video");
    for (Track& t : tracks) {
        // Sound that ends early (its source went away, or its last buffer is still on its way) is
        // made up with silence to the end of the last picture.
        const std::int64_t video_end = (last_frame + 1) * t.codec->sample_rate / std::int64_t(settings.fps);
        if (t.end() < video_end) t.pending.resize(t.pending.size() + std::size_t(video_end - t.end()) * 2, 0);
        TRY_CONTEXT(drain_sound(t, true), "Encoding the sound");
        TRY_CONTEXT(send(t.codec.get(), t.stream, nullptr), "Encoding the sound");
    }
    if (int err = av_write_trailer(output.get()); err < 0)
        return fail("Can't write \"" + settings.path.string() + "\": " + av::text(err));
    if (int err = avio_closep(&output->pb); err < 0)
        return fail("Can't write \"" + settings.path.string() + "\": " + av::text(err));
    return write_movie_duration(settings.path, end_seconds);
}

Encoder::Encoder(std::unique_ptr<Worker> worker) : worker_(std::move(worker)) {}

Result<std::unique_ptr<Encoder>> Encoder::create(const EncoderSettings& settings) {
    // libav's progress notes would only clutter the terminal; its failures come back as values.
    static std::once_flag quiet;
    std::call_once(quiet, [] { av_log_set_level(AV_LOG_ERROR); });
    if (settings.width == 0 || settings.height == 0 || settings.width % 2 || settings.height % 2)
        return fail("Can't encode a picture of " + std::to_string(settings.width) + "×" +
                    std::to_string(settings.height) + " pixels");
    auto worker = std::make_unique<Worker>();
    worker->settings = settings;
    worker->settings.fps = std::max(settings.fps, 1u);
    const std::size_t picture_bytes = std::size_t(settings.width) * settings.height * 3 / 2;
    worker->max_waiting = std::clamp<std::size_t>(kWaitingPictureBytes / picture_bytes, 2, worker->settings.fps);
    // The worker opens the encoders itself, so that their own threads start from it and share
    // its lower priority: when the machine is short of time, encoding waits (its queue holds the
    // pictures) and the frames are still taken on time.
    Worker* w = worker.get();
    std::promise<Result<void>> opened;
    auto ready = opened.get_future();
    w->thread = std::thread([w, &opened] {
        pthread_setname_np(pthread_self(), "pellumo-encoder");
        setpriority(PRIO_PROCESS, pid_t(gettid()), kEncoderNice);
        auto r = w->open();
        const bool ok = r.has_value();
        opened.set_value(std::move(r));
        if (ok) w->run();
    });
    if (auto r = ready.get(); !r) {
        w->thread.join();
        return fail(std::move(r).error());
    }
    return std::unique_ptr<Encoder>(new Encoder(std::move(worker)));
}

Encoder::~Encoder() {
    if (worker_ && worker_->thread.joinable()) {
        worker_->jobs.push(End{false});
        worker_->jobs.close();
        worker_->thread.join();
    }
}

Result<void> Encoder::add_video(const Frame& frame, std::int64_t timestamp) {
    Worker& w = *worker_;
    if (auto e = w.failure()) return fail(*e);
    FramePtr f(av_frame_alloc());
    f->format = AV_PIX_FMT_YUV420P;
    f->width = int(w.settings.width);
    f->height = int(w.settings.height);
    f->buf[0] = av_buffer_pool_get(w.pool.get());
    if (!f->buf[0]) return fail("Out of memory for a picture");
    for (int p = 0; p < 3; ++p) {
        f->data[p] = f->buf[0]->data + w.plane_offset[p];
        f->linesize[p] = w.linesize[p];
    }
    const int cw = int(std::min(frame.width, w.settings.width));
    const int ch = int(std::min(frame.height, w.settings.height));
    if (cw < f->width || ch < f->height) {
        // Black in studio range, under a picture that does not cover the whole recording.
        libyuv::SetPlane(f->data[0], f->linesize[0], f->width, f->height, 16);
        libyuv::SetPlane(f->data[1], f->linesize[1], (f->width + 1) / 2, (f->height + 1) / 2, 128);
        libyuv::SetPlane(f->data[2], f->linesize[2], (f->width + 1) / 2, (f->height + 1) / 2, 128);
    }
    if (cw > 0 && ch > 0)
        libyuv::ARGBToI420(frame.bgra, int(frame.stride), f->data[0], f->linesize[0], f->data[1], f->linesize[1],
                           f->data[2], f->linesize[2], cw, ch);
    f->pts = timestamp;
    w.pictures_waiting.fetch_add(1);
    w.jobs.push(std::move(f));
    return {};
}

std::uint64_t Encoder::repeated_frames() const { return worker_->repeated; }

bool Encoder::behind() const { return worker_->pictures_waiting.load() >= worker_->max_waiting; }

Result<void> Encoder::add_sound(std::span<const std::uint8_t> pcm, std::optional<std::int64_t> at,
                               SoundSource source) {
    Worker& w = *worker_;
    if (auto e = w.failure()) return fail(*e);
    const auto track = std::ranges::find(w.tracks, source, &Worker::Track::source);
    if (track == w.tracks.end()) return fail("This recording has no sound stream for it");
    if (pcm.size() % 4) return fail("A sound chunk must hold whole stereo 16-bit frames");
    w.jobs.push(Sound{SoundChunk(pcm.begin(), pcm.end()), at, std::size_t(track - w.tracks.begin())});
    return {};
}

Result<void> Encoder::finish() {
    Worker& w = *worker_;
    if (!w.thread.joinable()) return fail("The recording was already finished");
    w.jobs.push(End{true});
    w.jobs.close();
    w.thread.join();
    if (auto e = w.failure()) return fail(*e);
    return {};
}

}  // namespace pellumo
