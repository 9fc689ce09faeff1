/*
 * Rebuilds what an interrupted take lacks from its folder. recover_take works out whether the
 * pointer log, the project, or both are missing. It writes the log from the pointer journal and
 * makes the project from the size and length read_recorded_video finds in the screen recording.
 * read_recorded_video and holds_a_picture both open the file with libavformat, pick its best video
 * stream and walk its packets without decoding. The first reads every packet for the latest end
 * time; the second stops at the first picture packet.
 */
#include "capture/recovery.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <memory>

#include "capture/encoder.h"
#include "capture/libav.h"
#include "capture/pointer.h"
#include "capture/recording.h"
#include "core/events.h"
#include "core/take.h"

namespace pellumo {

namespace fs = std::filesystem;

Result<RecordedVideo> read_recorded_video(const fs::path& file) {
    AVFormatContext* raw = nullptr;
    if (int err = avformat_open_input(&raw, file.c_str(), nullptr, nullptr); err < 0)
        return fail("Can't read \"" + file.string() + "\": " + av::text(err));
    // The wrapper takes ownership only after a successful open, since avformat_open_input frees
    // the context itself when it fails.
    av::InputPtr ic(raw);
    if (int err = avformat_find_stream_info(ic.get(), nullptr); err < 0)
        return fail("Can't read \"" + file.string() + "\": " + av::text(err));
    const int video = av_find_best_stream(ic.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (video < 0) return fail("\"" + file.string() + "\" holds no picture");
    const AVStream* stream = ic->streams[video];
    // Negative sizes from the stream parameters become 0, which the final check then rejects.
    RecordedVideo out{std::uint32_t(std::max(stream->codecpar->width, 0)),
                      std::uint32_t(std::max(stream->codecpar->height, 0)), 0};
    // One packet is reused for every read, and the deleter frees it on every return path.
    std::unique_ptr<AVPacket, void (*)(AVPacket*)> packet(av_packet_alloc(), [](AVPacket* p) { av_packet_free(&p); });
    bool any = false;
    // A file cut short ends in a fragment the reader cannot finish; what came before counts.
    while (av_read_frame(ic.get(), packet.get()) >= 0) {
        if (packet->stream_index == video && packet->pts != AV_NOPTS_VALUE) {
            // A packet ends at its pts plus its duration, with a negative duration counted as 0.
            // For example, pts 3000, duration 1000 and time base 1/30000 give 4000/30000 ≈ 0.133
            // s. The maximum is kept because packets come in decode order, not pts order.
            const double end =
                double(packet->pts + std::max<std::int64_t>(packet->duration, 0)) * av_q2d(stream->time_base);
            out.duration = std::max(out.duration, end);
            any = true;
        }
        av_packet_unref(packet.get());
    }
    // Packets without a pts don't count, so a stream where none has one fails like an empty
    // stream.
    if (!any || out.width == 0 || out.height == 0) return fail("\"" + file.string() + "\" holds no picture");
    return out;
}

bool holds_a_picture(const fs::path& file) {
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, file.c_str(), nullptr, nullptr) < 0) return false;
    av::InputPtr ic(raw);
    if (avformat_find_stream_info(ic.get(), nullptr) < 0) return false;
    const int video = av_find_best_stream(ic.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (video < 0) return false;
    std::unique_ptr<AVPacket, void (*)(AVPacket*)> packet(av_packet_alloc(), [](AVPacket* p) { av_packet_free(&p); });
    while (av_read_frame(ic.get(), packet.get()) >= 0) {
        const bool picture = packet->stream_index == video;
        av_packet_unref(packet.get());
        // Only the stream index is checked, and the packet is released before returning.
        if (picture) return true;
    }
    return false;
}

Result<std::optional<Project>> recover_take(const fs::path& folder) {
    const TakeFiles take{folder};
    std::error_code ec;
    const fs::path journal = take.pointer_journal();
    // The error code makes a failed check read as absent instead of throwing. The journal matters
    // only when the log is missing.
    const bool needs_log = !fs::exists(take.events(), ec) && fs::exists(journal, ec);
    const bool needs_project = !fs::exists(take.project(), ec);
    // There is nothing to do, and no project to return, when there is no recording file or when
    // both the log and the project already exist.
    if (!fs::is_regular_file(take.screen(), ec) || (!needs_log && !needs_project)) return std::optional<Project>();
    // A journal that a running recording still holds means the take was not interrupted.
    if (pointer_journal_in_use(journal)) return std::optional<Project>();

    if (needs_log) {
        auto contents = read_pointer_journal(journal);
        // A journal that can't be read, or that has no first frame, gives no log, yet it is still
        // removed below.
        if (contents && contents->first_frame) {
            const EventLog log = build_event_log(contents->raw, *contents->first_frame, contents->monitor, std::nullopt,
                                                 contents->pauses);
            TRY_CONTEXT(write_text_file(take.events(), log.to_json()), "Recovering the take");
        }
        fs::remove(journal, ec);
    }
    if (!needs_project) return std::optional<Project>();
    const RecordedVideo video = TRY_CONTEXT(read_recorded_video(take.screen()), "Recovering the take");
    // Players that take the length from the movie header see the whole recording.
    (void)write_movie_duration(take.screen(), video.duration);
    Project project =
        TRY_CONTEXT(Project::create_for_take(folder, video.duration, video.width, video.height), "Recovering the take");
    // This removes a journal left beside a log that already existed, which the earlier branch did
    // not touch.
    fs::remove(journal, ec);
    return std::optional<Project>(std::move(project));
}

}  // namespace pellumo
