#pragma once
// A screen cast session of the desktop portal (org.freedesktop.portal.ScreenCast): the monitor the
// user chose (or the one chosen before, remembered by a restore token) and the PipeWire remote its
// pictures come from. Every call and every answer has a time limit.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "capture/screen.h"
#include "base/error.h"
#include "platform/process.h"

namespace pellumo {

// The user refused the desktop's request to share a screen.
inline constexpr const char* kScreenCastRefused = "Screen recording was not allowed";
// The desktop ended the request itself; its reason, where it gives one, follows.
inline constexpr const char* kScreenSharingFailed = "The desktop's screen sharing failed";

// Cursor modes of the portal, as bits.
inline constexpr std::uint32_t kCursorHidden = 1, kCursorEmbedded = 2, kCursorMetadata = 4;

struct PortalOptions {
    // Where the restore token is kept between takes; without one the choice is asked every time.
    std::optional<std::filesystem::path> token_file;
    std::chrono::milliseconds call_limit{10'000};  // each call, and the answer of a quick request
    // The answers to SelectSources and Start, either of which may wait for a dialog.
    std::chrono::milliseconds choice_limit{180'000};
    // Asked every tenth of a second while an answer is awaited: true gives up at once, as when
    // the user stops a recording whose dialog is still open.
    std::function<bool()> cancelled;
    // Told once, when the first request that may ask the user in a dialog (SelectSources) is sent:
    // the desktop may now wait for a person (or, with a remembered choice, answer at once).
    std::function<void()> choosing;
};

inline constexpr const char* kStartCancelled = "The recording was cancelled before it started";

class PortalSession {
public:
    static Result<std::unique_ptr<PortalSession>> open(const PortalOptions& options);
    ~PortalSession();  // closes the session, which ends its stream
    PortalSession(const PortalSession&) = delete;
    PortalSession& operator=(const PortalSession&) = delete;

    std::uint32_t cursor_modes = 0;  // what the portal offers
    bool cursor_metadata = false;    // the stream carries the pointer as metadata
    std::uint32_t node = 0;          // the PipeWire node of the chosen monitor
    MonitorRect area;                // where the portal says the monitor is; may be empty
    platform::Fd remote;             // the PipeWire connection to read the node through

    struct Bus;

private:
    PortalSession() = default;
    std::unique_ptr<Bus> bus_;
    std::string session_;  // object path of the session
};

// The portal's cursor modes without starting anything; nothing when no portal answers.
Result<std::uint32_t> portal_cursor_modes(std::chrono::milliseconds limit);

}  // namespace pellumo
