#pragma once
// The local media server. The webview cannot read local files, so the program serves its recordings itself:
// over HTTP/1.1 on 127.0.0.1 with byte ranges (so the video element seeks without downloading the file), and
// through the in-window route "media" as a fallback. Files are reached only by a fresh random token, never by path.
//
// The server starts on first use and lives until the process ends; every function here is safe to call from
// any thread. It serves a few connections at once (the preview needs a handful) and closes one whose client sends
// no request for a few seconds, so idle or stalled clients hold no more than that.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pellumo {

// Registers `path` under a new token and returns its address, "http://127.0.0.1:{port}/{token}.{extension}",
// the extension being the file's own (letters and digits only) or "mp4". None when the server could not bind
// its port. Each call makes a new token, also for a path already registered.
std::optional<std::string> media_url(const std::filesystem::path& path);

// Forgets the token of a `media_url` address, so it is no longer served; responses under way finish.
// Unknown tokens are ignored.
void release_media_url(std::string_view url);

// The token named by a request path or address: the text after the last "/", cut before its first "." or "?".
std::string_view media_token(std::string_view path_or_url);

// The answer of the in-window route "media". The body holds exactly the bytes of the range served, so a stream
// over it ends at the range's end.
struct MediaRouteResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;  // name and value, in order
    std::string body;
    bool operator==(const MediaRouteResponse&) const = default;
};

// Answers one request of the in-window route: `path` is the request's path or address (the token is its last
// segment), `range` its Range header when it has one. Reads at most 4 MiB from the file, so call it off the UI thread.
MediaRouteResponse answer_media_route(std::string_view path, std::optional<std::string_view> range);

}  // namespace pellumo
