#pragma once
// HTTPS GET for the ffmpeg installer: redirects followed, certificates always verified. When
// PELLUMO_FFMPEG_FEED_CA names a PEM file, its certificates are the trust anchors instead of the
// system's (a feed with a certificate of its own, such as a test server).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "base/error.h"

namespace pellumo {

// A whole, small body as text.
Result<std::string> https_get_text(const std::string& url);

struct BodySink {
    // The response's "content-length", or 0 when it is absent, not a plain decimal number, or 0.
    // Called once, before the first piece.
    std::function<void(std::uint64_t length)> on_length;
    // One piece of the body, at most 64 KiB. An error stops the transfer and is returned as it is.
    std::function<Result<void>(std::span<const std::byte> piece)> on_piece;
    // Asked before every piece and while waiting for one; true stops the transfer with "Cancelled".
    std::function<bool()> cancel;
};

// Streams a body into the sink, never holding it whole.
Result<void> https_get_stream(const std::string& url, const BodySink& sink);

// A "content-length" value: an optional "+" and decimal digits that fit 64 bits; else 0.
std::uint64_t parse_content_length(std::string_view value);

}  // namespace pellumo
