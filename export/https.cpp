/*
 * Wraps libcurl for two GET requests: a whole body returned as text, or a body streamed into a
 * BodySink's callbacks. Each request builds its own Easy handle, set_up applies the shared
 * options, and then the request's callbacks are attached. For streaming, one StreamState is shared
 * by three callbacks: the header callback tracks the last response's content-length, the body
 * callback reports that length once and passes pieces on, and the progress callback checks for a
 * cancel while nothing arrives. A stop reason recorded by a callback takes precedence over
 * libcurl's own error code.
 */
#include "export/https.h"

#include <curl/curl.h>

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <optional>

namespace pellumo {
namespace {

constexpr long kPieceSize = 65536;

// curl_global_init must run once per process and is not thread-safe; call_once runs it a single
// time even when requests start on several threads.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Not copyable: the destructor frees the handle, and libcurl keeps a pointer to this object's
// message buffer.
struct Easy {
    CURL* curl = nullptr;
    char message[CURL_ERROR_SIZE] = {};
    Easy() {
        global_init();
        curl = curl_easy_init();
    }
    ~Easy() {
        if (curl) curl_easy_cleanup(curl);
    }
    Easy(const Easy&) = delete;
    Easy& operator=(const Easy&) = delete;

    std::string error_text(CURLcode code) const {
        // The zeroed buffer stays empty until libcurl writes a detailed message; otherwise the
        // generic text for the code is used.
        return message[0] ? std::string(message) : std::string(curl_easy_strerror(code));
    }
};

// The settings both requests share. Verification of the peer and host is libcurl's default and is
// never turned off; only HTTPS is allowed, also after a redirect.
Result<void> set_up(Easy& e, const std::string& url) {
    if (!e.curl) return fail("could not start the HTTPS client");
    curl_easy_setopt(e.curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e.curl, CURLOPT_ERRORBUFFER, e.message);
    curl_easy_setopt(e.curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e.curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e.curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(e.curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(e.curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    // HTTP statuses of 400 and above fail the transfer instead of handing an error page on as the
    // body.
    curl_easy_setopt(e.curl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(e.curl, CURLOPT_BUFFERSIZE, kPieceSize);
    curl_easy_setopt(e.curl, CURLOPT_CONNECTTIMEOUT, 30L);
    // A feed that stops sending for a minute is given up on.
    curl_easy_setopt(e.curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e.curl, CURLOPT_LOW_SPEED_TIME, 60L);
    if (const char* ca = std::getenv("PELLUMO_FFMPEG_FEED_CA"); ca && *ca) curl_easy_setopt(e.curl, CURLOPT_CAINFO, ca);
    return {};
}

// Returning anything but the full byte count makes libcurl abort the transfer.
size_t append_text(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

struct StreamState {
    const BodySink* sink = nullptr;
    std::uint64_t length = 0;
    bool length_told = false;
    std::optional<Error> stopped;  // our own reason for ending the transfer
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* s = static_cast<StreamState*>(user);
    std::string_view line(data, size * count);
    // Each response of a redirect chain starts with its status line; only the last one's length counts.
    if (line.starts_with("HTTP/")) s->length = 0;
    constexpr std::string_view key = "content-length:";
    // The key is matched without regard to case; for "Content-Length: 1234\r\n" the value after
    // trimming is "1234".
    if (line.size() > key.size()) {
        bool match = true;
        for (size_t i = 0; i < key.size() && match; ++i)
            match = std::tolower(static_cast<unsigned char>(line[i])) == key[i];
        if (match) {
            auto value = line.substr(key.size());
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
            while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) value.remove_suffix(1);
            s->length = parse_content_length(value);
        }
    }
    return size * count;
}

// A return short of the byte count makes libcurl abort; `stopped` keeps the real reason so the
// caller reports it instead of libcurl's write error.
size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* s = static_cast<StreamState*>(user);
    if (s->sink->cancel && s->sink->cancel()) {
        s->stopped = cancelled_error();
        return 0;
    }
    // By the first body byte the last response's headers have arrived, so the length told is that
    // response's.
    if (!s->length_told) {
        s->length_told = true;
        if (s->sink->on_length) s->sink->on_length(s->length);
    }
    auto piece = std::as_bytes(std::span(data, size * count));
    if (auto r = s->sink->on_piece(piece); !r) {
        s->stopped = std::move(r).error();
        return 0;
    }
    return size * count;
}

// Lets a cancel through while no data arrives.
int on_wait(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // Called regularly even without data, because NOPROGRESS is turned off below; returning 1
    // aborts the transfer.
    auto* s = static_cast<StreamState*>(user);
    if (s->sink->cancel && s->sink->cancel()) {
        s->stopped = cancelled_error();
        return 1;
    }
    return 0;
}

}  // namespace

// "+42" gives 42, while "-1", "4 2", a lone "+" and a number past 2^64 − 1 (from_chars reports it
// out of range) all give 0.
std::uint64_t parse_content_length(std::string_view value) {
    if (value.starts_with('+')) value.remove_prefix(1);
    if (value.empty()) return 0;
    for (char c : value)
        if (c < '0' || c > '9') return 0;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec != std::errc() || end != value.data() + value.size()) return 0;
    return n;
}

Result<std::string> https_get_text(const std::string& url) {
    Easy e;
    TRY(set_up(e, url));
    std::string body;
    curl_easy_setopt(e.curl, CURLOPT_WRITEFUNCTION, append_text);
    curl_easy_setopt(e.curl, CURLOPT_WRITEDATA, &body);
    if (CURLcode code = curl_easy_perform(e.curl); code != CURLE_OK) return fail(e.error_text(code));
    return body;
}

Result<void> https_get_stream(const std::string& url, const BodySink& sink) {
    Easy e;
    TRY(set_up(e, url));
    StreamState state;
    state.sink = &sink;
    curl_easy_setopt(e.curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e.curl, CURLOPT_HEADERDATA, &state);
    curl_easy_setopt(e.curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e.curl, CURLOPT_WRITEDATA, &state);
    curl_easy_setopt(e.curl, CURLOPT_XFERINFOFUNCTION, on_wait);
    curl_easy_setopt(e.curl, CURLOPT_XFERINFODATA, &state);
    curl_easy_setopt(e.curl, CURLOPT_NOPROGRESS, 0L);
    CURLcode code = curl_easy_perform(e.curl);
    // The sink's error or a cancel comes first: the code libcurl returns then only says a callback
    // stopped it.
    if (state.stopped) return fail(*state.stopped);
    if (code != CURLE_OK) return fail(e.error_text(code));
    // With an empty body on_body never ran, so the length is still reported once, here.
    if (!state.length_told && sink.on_length) sink.on_length(state.length);
    return {};
}

}  // namespace pellumo
