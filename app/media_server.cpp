#include "app/media_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "app/media_range.h"
#include "base/error.h"
#include "base/text.h"

namespace pellumo {
namespace {

// The in-window route holds its answers in memory, so it serves at most this much of a range at a time.
constexpr uint64_t route_cap = 4 * 1024 * 1024;
// A request head larger than this is not from the webview; the connection is closed rather than buffered forever.
constexpr size_t head_limit = 64 * 1024;
// How long a connection may take to send a whole request, from when it opened or its last answer was sent. The
// webview asks its next range at once and opens a new connection when it finds one closed, so an idle connection
// only holds a thread.
constexpr std::chrono::milliseconds idle_limit{5000};
// Connections served at once: the preview keeps a handful open. Further ones wait to be accepted until one ends; a
// client that has taken nothing of its answer for the idle limit then loses its connection to make room (a paused
// player may hold one that long, and is left alone while there is room).
constexpr size_t most_connections = 16;

using Clock = std::chrono::steady_clock;

// ---- registry -------------------------------------------------------------------------------------------

struct Registry {
    std::mutex mutex;
    std::unordered_map<std::string, std::filesystem::path> files;  // token -> file
};

// Connection threads outlive main(), so the registry is never destroyed.
Registry& registry() {
    static Registry& r = *new Registry;
    return r;
}

std::optional<std::filesystem::path> registered_file(std::string_view token) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.files.find(std::string(token));
    if (it == r.files.end()) return std::nullopt;
    return it->second;
}

// 128 unpredictable bits as 32 lowercase hexadecimal digits.
Result<std::string> new_token() {
    unsigned char bits[16];
    size_t got = 0;
    while (got < sizeof bits) {
        const ssize_t n = getrandom(bits + got, sizeof bits - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno_text(errno));
        }
        got += n;
    }
    return hex(bits);
}

// Only plain extensions go into an address; anything else could change what the address means.
std::string url_extension(const std::filesystem::path& path) {
    std::string ext = path.extension().string();
    if (ext.size() > 1)
        ext.erase(0, 1);
    else
        ext.clear();
    const bool plain = !ext.empty() && std::ranges::all_of(ext, [](unsigned char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    });
    return plain ? ext : "mp4";
}

// ---- files ----------------------------------------------------------------------------------------------

// A file descriptor closed when it goes out of scope.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        std::swap(fd_, o.fd_);
        return *this;
    }
    ~Fd() {
        if (fd_ >= 0) close(fd_);
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// The connections being served, each with the last moment its client sent or took anything, and whether an answer
// is being sent on it.
struct Connection {
    int sock;
    std::atomic<Clock::rep> heard;
    std::atomic<bool> answering = false;
    explicit Connection(int sock) : sock(sock), heard(Clock::now().time_since_epoch().count()) {}
    void note() { heard.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }
    bool stalled(Clock::time_point now) const {
        return answering && now - Clock::time_point(Clock::duration(heard.load())) > idle_limit;
    }
};

struct Connections {
    std::mutex mutex;
    std::condition_variable ended;
    std::vector<std::shared_ptr<Connection>> open;
};

// Connection threads outlive main(), so the table is never destroyed.
Connections& connections() {
    static Connections& c = *new Connections;
    return c;
}

// Waits until another connection may be served. While every place is taken, the connection whose client has
// stalled its answer longest is closed; its thread ends as its socket fails, and takes itself off the table.
void make_room() {
    Connections& c = connections();
    std::unique_lock lock(c.mutex);
    while (c.open.size() >= most_connections) {
        const auto now = Clock::now();
        std::shared_ptr<Connection> stalled;
        for (const auto& conn : c.open)
            if (conn->stalled(now) && (!stalled || conn->heard < stalled->heard)) stalled = conn;
        if (stalled) {
            shutdown(stalled->sock, SHUT_RDWR);
            stalled->answering = false;  // not chosen again while it ends
        }
        c.ended.wait_for(lock, std::chrono::milliseconds(100));
    }
}

// Opens a registered file for reading. Anything but a regular file counts as not openable.
std::optional<Fd> open_media(const std::filesystem::path& path) {
    // O_NONBLOCK keeps a FIFO from blocking the open; it changes nothing for regular files.
    Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return std::nullopt;
    struct stat st;
    if (fstat(fd.get(), &st) == 0 && !S_ISREG(st.st_mode)) return std::nullopt;
    return fd;
}

Result<uint64_t> file_size(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return fail(errno_text(errno));
    return static_cast<uint64_t>(st.st_size);
}

// ---- connections ----------------------------------------------------------------------------------------

// `more` tells the kernel that data follows at once, so a head and the start of its body share a packet.
bool send_all(int sock, std::string_view data, bool more = false) {
    while (!data.empty()) {
        const ssize_t n = send(sock, data.data(), data.size(), MSG_NOSIGNAL | (more ? MSG_MORE : 0));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(n);
    }
    return true;
}

// Streams bytes start..start+length of the file to the socket without holding more than one small buffer.
// False when the socket fails, the file fails, or the file ends early: the head promised `length` bytes, so a
// short body could only be followed by a confused next response.
bool send_file_range(Connection& conn, int file, uint64_t start, uint64_t length) {
    char buf[64 * 1024];
    while (length > 0) {
        const ssize_t n = pread(file, buf, std::min<uint64_t>(length, sizeof buf), static_cast<off_t>(start));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        if (!send_all(conn.sock, {buf, static_cast<size_t>(n)})) return false;
        conn.note();
        start += n;
        length -= n;
    }
    return true;
}

// Reads a connection line by line through one 8 KiB buffer; bytes after a request head stay for the next one.
class LineReader {
public:
    explicit LineReader(int sock) : sock_(sock) {}

    // The next line with its line feed, or none at the end of the stream, on an error, or when the request
    // head would grow beyond its limit.
    std::optional<std::string> line() {
        std::string out;
        for (;;) {
            if (pos_ == len_ && !fill()) return std::nullopt;
            const char* begin = buf_ + pos_;
            const char* lf = static_cast<const char*>(memchr(begin, '\n', len_ - pos_));
            const size_t take = lf ? lf - begin + 1 : len_ - pos_;
            if (head_bytes_ + take > head_limit) return std::nullopt;
            out.append(begin, take);
            pos_ += take;
            head_bytes_ += take;
            if (lf) return out;
        }
    }

    // A new request begins: its head may be this long, and must come whole within the idle limit.
    void start_head() {
        head_bytes_ = 0;
        deadline_ = Clock::now() + idle_limit;
    }

    // Reads past `n` bytes of a request body; false when the stream ends first.
    bool skip(uint64_t n) {
        while (n > 0) {
            if (pos_ == len_ && !fill()) return false;
            const size_t take = std::min<uint64_t>(n, len_ - pos_);
            pos_ += take;
            n -= take;
        }
        return true;
    }

private:
    bool fill() {
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
            pollfd ready{sock_, POLLIN, 0};
            const int polled = left > 0 ? poll(&ready, 1, static_cast<int>(left)) : 0;
            if (polled < 0 && errno == EINTR) continue;
            if (polled <= 0) return false;
            const ssize_t n = recv(sock_, buf_, sizeof buf_, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            pos_ = 0;
            len_ = n;
            return true;
        }
    }

    int sock_;
    char buf_[8192];
    size_t pos_ = 0, len_ = 0;
    size_t head_bytes_ = 0;
    Clock::time_point deadline_ = Clock::now() + idle_limit;
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// ASCII only: header names are ASCII, and the user's locale must not change how they compare.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

// The next white-space separated word of `s`, removed from it; empty when there is none.
std::string_view next_word(std::string_view& s) {
    size_t i = 0;
    while (i < s.size() && is_space(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !is_space(s[j])) ++j;
    const std::string_view word = s.substr(i, j - i);
    s.remove_prefix(j);
    return word;
}

struct RequestHead {
    std::string method;
    std::string path;
    std::optional<std::string> range;  // the last Range header's value
    // Bodies are skipped, never served, but they must not be taken for the next request: one of unknown
    // length ends the connection after its answer.
    std::optional<uint64_t> body_length;
    bool body_unframed = false;
};

std::optional<uint64_t> parse_length(std::string_view s) {
    if (s.empty() || s.size() > 18 || !std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    uint64_t n = 0;
    for (char c : s) n = n * 10 + (c - '0');
    return n;
}

std::optional<RequestHead> read_head(LineReader& in) {
    in.start_head();
    const auto request_line = in.line();
    if (!request_line) return std::nullopt;
    RequestHead head;
    std::string_view words = *request_line;
    head.method = next_word(words);
    head.path = next_word(words);
    for (;;) {
        const auto line = in.line();
        if (!line) return std::nullopt;
        if (trim(*line).empty()) return head;
        const size_t colon = line->find(':');
        if (colon == std::string::npos) continue;
        const std::string_view name = trim(std::string_view(*line).substr(0, colon));
        const std::string_view value = trim(std::string_view(*line).substr(colon + 1));
        if (equals_ignoring_case(name, "range")) {
            head.range = std::string(value);
        } else if (equals_ignoring_case(name, "transfer-encoding")) {
            head.body_unframed = true;
        } else if (equals_ignoring_case(name, "content-length")) {
            const auto length = parse_length(value);
            if (!length || (head.body_length && *length != *head.body_length))
                head.body_unframed = true;
            else
                head.body_length = length;
        }
    }
}

const std::string_view not_found = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";

std::string unsatisfiable(uint64_t total) {
    return "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" + std::to_string(total) +
           "\r\nContent-Length: 0\r\n\r\n";
}

std::string success_head(bool partial, ByteRange range, uint64_t total) {
    std::string head = partial ? "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(range.start) +
                                     "-" + std::to_string(range.end) + "/" + std::to_string(total) + "\r\n"
                               : "HTTP/1.1 200 OK\r\n";
    head += "Content-Type: video/mp4\r\nAccept-Ranges: bytes\r\nContent-Length: ";
    head += std::to_string(range.end - range.start + 1);
    head += "\r\nCache-Control: no-store\r\n\r\n";
    return head;
}

// Answers one request. False when the connection must close.
bool answer(Connection& conn, const RequestHead& request) {
    const int sock = conn.sock;
    const auto path = registered_file(media_token(request.path));
    if (!path || (request.method != "GET" && request.method != "HEAD")) return send_all(sock, not_found);
    auto file = open_media(*path);
    if (!file) return send_all(sock, not_found);
    const auto total = file_size(file->get());
    if (!total) return false;

    const auto range = parse_range(request.range, *total);
    if (!range) return send_all(sock, unsatisfiable(*total));
    const bool head_only = request.method == "HEAD";
    if (!send_all(sock, success_head(request.range.has_value(), *range, *total), !head_only)) return false;
    if (head_only) return true;
    return send_file_range(conn, file->get(), range->start, range->end - range->start + 1);
}

// Serves one connection, request after request, until the client closes it, keeps it idle too long, or something
// fails; then takes it off the table of connections, before its socket is closed.
void serve_connection(std::shared_ptr<Connection> conn) {
    const Fd sock(conn->sock);
    struct Leave {
        const std::shared_ptr<Connection>& conn;
        ~Leave() {
            Connections& c = connections();
            std::lock_guard lock(c.mutex);
            std::erase(c.open, conn);
            c.ended.notify_all();
        }
    } leave{conn};
    // Answers are written whole; waiting to merge them with later writes only delays the player.
    const int on = 1;
    setsockopt(sock.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    LineReader in(sock.get());
    for (;;) {
        const auto request = read_head(in);
        if (!request || !in.skip(request->body_length.value_or(0))) return;
        conn->note();
        conn->answering = true;
        if (!answer(*conn, *request) || request->body_unframed) return;
        conn->answering = false;
        conn->note();
    }
}

// ---- server ---------------------------------------------------------------------------------------------

Result<Fd> listen_on_loopback() {
    Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return fail(errno_text(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;  // the system picks a free port
    if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return fail(errno_text(errno));
    if (listen(fd.get(), SOMAXCONN) != 0) return fail(errno_text(errno));
    return fd;
}

Result<uint16_t> local_port(int fd) {
    sockaddr_in addr{};
    socklen_t size = sizeof addr;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) != 0) return fail(errno_text(errno));
    return ntohs(addr.sin_port);
}

void accept_forever(int listener) {
    for (;;) {
        const int conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) {
            // Out of descriptors or memory: pause instead of spinning until some are freed.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        make_room();
        auto connection = std::make_shared<Connection>(conn);
        {
            Connections& c = connections();
            std::lock_guard lock(c.mutex);
            c.open.push_back(connection);
        }
        try {
            std::thread(serve_connection, connection).detach();
        } catch (const std::system_error&) {
            Connections& c = connections();
            std::lock_guard lock(c.mutex);
            std::erase(c.open, connection);
            close(conn);
        }
    }
}

// The port the server listens on, or none when it could not start.
std::optional<uint16_t> start_server() {
    auto listener = listen_on_loopback();
    if (!listener) return std::nullopt;
    auto port = local_port(listener->get());
    if (!port) return std::nullopt;
    try {
        std::thread accept_thread(accept_forever, listener->get());
        pthread_setname_np(accept_thread.native_handle(), "pellumo-media");
        accept_thread.detach();
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    listener->release();  // the accept thread owns it now, for the life of the process
    return *port;
}

// Starts the server exactly once; callers that arrive meanwhile wait for the first.
std::optional<uint16_t> server_port() {
    static const std::optional<uint16_t> port = start_server();
    return port;
}

bool is_visible_ascii(std::string_view s) {
    return std::ranges::all_of(s, [](unsigned char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); });
}

}  // namespace

std::optional<std::string> media_url(const std::filesystem::path& path) {
    const auto port = server_port();
    if (!port) return std::nullopt;
    auto token = new_token();
    if (!token) return std::nullopt;
    const std::string url = "http://127.0.0.1:" + std::to_string(*port) + "/" + *token + "." + url_extension(path);
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.files.insert_or_assign(std::move(*token), path);
    return url;
}

void release_media_url(std::string_view url) {
    if (!server_port()) return;
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.files.erase(std::string(media_token(url)));
}

std::string_view media_token(std::string_view path_or_url) {
    std::string_view token = path_or_url;
    if (const size_t slash = token.rfind('/'); slash != std::string_view::npos) token.remove_prefix(slash + 1);
    return token.substr(0, token.find_first_of(".?"));
}

MediaRouteResponse answer_media_route(std::string_view request_path, std::optional<std::string_view> range_header) {
    static_cast<void>(server_port());
    const auto path = registered_file(media_token(request_path));
    if (!path) return {404, {}, {}};
    const auto file = open_media(*path);
    if (!file) return {404, {}, {}};
    const auto total = file_size(file->get());
    if (!total) return {500, {}, {}};

    std::optional<std::string_view> text;
    if (range_header && is_visible_ascii(*range_header)) text = range_header;
    auto range = parse_range(text, *total);
    if (!range) return {416, {{"Content-Range", "bytes */" + std::to_string(*total)}}, {}};
    range->end = std::min(range->end, range->start + (route_cap - 1));

    std::string body(range->end - range->start + 1, '\0');
    for (size_t got = 0; got < body.size();) {
        const ssize_t n =
            pread(file->get(), body.data() + got, body.size() - got, static_cast<off_t>(range->start + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return {500, {}, {}};
        got += n;
    }
    MediaRouteResponse response;
    response.status = range_header ? 206 : 200;
    response.headers = {
        {"Content-Type", "video/mp4"},
        {"Accept-Ranges", "bytes"},
        {"Content-Range",
         "bytes " + std::to_string(range->start) + "-" + std::to_string(range->end) + "/" + std::to_string(*total)},
        {"Content-Length", std::to_string(body.size())},
    };
    response.body = std::move(body);
    return response;
}

}  // namespace pellumo
