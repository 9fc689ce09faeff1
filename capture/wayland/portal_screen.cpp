// The desktop through the ScreenCast portal: the monitor the user shares, its pictures from
// PipeWire taken on a clock at the frame rate, the pointer from the stream's cursor metadata and
// the buttons from the kernel's input devices.
#include <chrono>

#include "capture/frame_clock.h"
#include "capture/screen.h"
#include "capture/wayland/input_buttons.h"
#include "capture/wayland/pipewire_stream.h"
#include "capture/wayland/portal.h"
#include "platform/folders.h"

namespace pellumo {
namespace {

constexpr auto kFormatLimit = std::chrono::seconds(10);
// A stream sends its first picture as it starts, whatever the screen shows; one that sends none in this long (its
// PipeWire or the compositor behind it stopped) ends the start rather than leave it waiting.
constexpr auto kFirstPictureLimit = std::chrono::seconds(10);
// The most pictures a second asked of the desktop; the recording's own rate may be lower.
constexpr std::uint32_t kAskedRate = 60;

// The portal's session and its stream, shared by the capture and the pointer reader; the stream
// goes before the session that feeds it.
struct Shared {
    std::unique_ptr<PortalSession> session;
    std::shared_ptr<PipeWireStream> stream;
    std::shared_ptr<InputButtons> buttons;
    ~Shared() { stream.reset(); }
};

// Pictures arrive only when the screen changes; the clock takes the latest one at every tick, so
// the take keeps its constant rate by showing the same picture again, with the X11 capture's
// rules for late ticks.
class PortalCapture final : public ScreenCapture {
public:
    PortalCapture(std::shared_ptr<Shared> shared, CaptureSettings settings, FrameCallback on_frame)
        : shared_(std::move(shared)),
          on_frame_(std::move(on_frame)),
          first_picture_by_(std::chrono::steady_clock::now() + kFirstPictureLimit),
          clock_(settings.fps, [this](std::int64_t timestamp) { return tick(timestamp); }) {}
    ~PortalCapture() override { (void)stop(); }

    bool ended() const override { return clock_.ended(); }
    Result<void> stop() override { return clock_.stop(); }

private:
    Result<void> tick(std::int64_t timestamp) {
        if (auto why = shared_->stream->ended()) return fail(std::move(*why));
        Result<void> handled;
        // Before the first picture there is nothing to record: time 0 is the first picture.
        const bool any = shared_->stream->with_latest([&](const Frame& latest) {
            Frame frame = latest;
            frame.timestamp = timestamp;
            handled = on_frame_(frame);
        });
        if (!any && std::chrono::steady_clock::now() > first_picture_by_)
            return fail("The desktop's screen sharing sent no picture in " +
                        std::to_string(std::chrono::seconds(kFirstPictureLimit).count()) + " seconds");
        return handled;
    }

    std::shared_ptr<Shared> shared_;
    FrameCallback on_frame_;
    std::chrono::steady_clock::time_point first_picture_by_;
    FrameClock clock_;  // last: it starts once the rest is made
};

class PortalScreen final : public Screen {
public:
    explicit PortalScreen(PortalOptions options) : options_(std::move(options)) {}

    std::optional<PointerState> pointer() override {
        if (!shared_) return std::nullopt;
        auto p = shared_->stream->pointer();
        if (!p) return std::nullopt;
        return PointerState{p->x, p->y, false, false};
    }

    Result<MonitorRect> monitor_at(double, double) override { return recorded_monitor(); }

    // The stream's own size: the portal's may be in the desktop's scaled units.
    Result<MonitorRect> recorded_monitor() override {
        TRY(open());
        return MonitorRect{0, 0, shared_->stream->width(), shared_->stream->height()};
    }

    Result<std::unique_ptr<PointerReader>> pointer_reader() override {
        TRY(open());
        if (!shared_->session->cursor_metadata) return std::unique_ptr<PointerReader>();
        return stream_pointer_reader(shared_->stream, shared_->buttons);
    }

    std::vector<std::string> notes() override {
        std::vector<std::string> notes;
        if (!shared_) return notes;
        if (!shared_->session->cursor_metadata)
            notes.push_back("This desktop's screen sharing tells nothing of the pointer: the take has no pointer.");
        else if (!clicks_note_.empty())
            notes.push_back(clicks_note_);
        return notes;
    }

    Result<std::unique_ptr<ScreenCapture>> start_capture(const MonitorRect&, const CaptureSettings& settings,
                                                         FrameCallback on_frame) override {
        TRY(open());
        CaptureSettings s = settings;
        s.fps = std::max(s.fps, 1u);
        return std::unique_ptr<ScreenCapture>(std::make_unique<PortalCapture>(shared_, s, std::move(on_frame)));
    }

private:
    Result<void> open() {
        if (shared_) return {};
        TRY_CONTEXT(reach_pipewire(kFormatLimit),
                    "The desktop shares the screen through PipeWire, which does not answer");
        auto shared = std::make_shared<Shared>();
        shared->session = TRY(PortalSession::open(options_));
        shared->stream = TRY(
            PipeWireStream::open(std::move(shared->session->remote), shared->session->node, kAskedRate, kFormatLimit));
        if (shared->session->cursor_metadata) std::tie(shared->buttons, clicks_note_) = InputButtons::open();
        shared_ = std::move(shared);
        return {};
    }

    PortalOptions options_;
    std::shared_ptr<Shared> shared_;
    std::string clicks_note_;
};

}  // namespace

Result<std::unique_ptr<Screen>> open_portal_screen(std::function<bool()> cancelled, std::function<void()> choosing) {
    PortalOptions options;
    options.cancelled = std::move(cancelled);
    options.choosing = std::move(choosing);
    if (auto data = platform::user_data_folder()) options.token_file = *data / "Pellumo" / "screencast-restore-token";
    return std::unique_ptr<Screen>(std::make_unique<PortalScreen>(std::move(options)));
}

}  // namespace pellumo
