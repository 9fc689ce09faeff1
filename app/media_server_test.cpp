/*
 * Drives the media server through a raw loopback socket and through its in-window route, and
 * compares every answer byte for byte with heads built by the helpers below, so header order,
 * spacing and status text are all pinned. The fixture writes a 1000-byte patterned file into a
 * per-process temporary folder and registers it, giving each test an address, port and request
 * path. The tests cover token shape, the listening address, range parsing, pipelined keep-alive,
 * refusals, released and vanished files, request framing, shrinking files, many and idle clients,
 * the one-time start, token parsing and the route's 4 MiB cap.
 */
#include "app/media_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace pellumo {
namespace {

namespace fs = std::filesystem;

// Bytes that differ from their neighbours, so an answer from the wrong offset shows.
std::string pattern(size_t size, size_t seed = 0) {
    std::string data(size, '\0');
    // Each byte is (7i + i/251 + seed) mod 256. The i/251 term breaks the 256-byte cycle of 7i:
    // byte 0 is 0 but byte 256 is 1792 + 1 = 1793, which is 1, so a body read from an offset 256
    // bytes off still mismatches. Another seed gives another file's bytes.
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 7 + i / 251 + seed) & 0xff);
    return data;
}

void write_file(const fs::path& path, const std::string& data) {
    // Binary mode, so no byte is translated; a failed write is not checked here, so a later size
    // or content comparison is what fails.
    std::ofstream out(path, std::ios::binary);
    out << data;
}

uint16_t port_of(const std::string& url) {
    const size_t colon = url.rfind(':');
    return static_cast<uint16_t>(std::stoi(url.substr(colon + 1)));
}

std::string path_of(const std::string& url) { return url.substr(url.find('/', std::string("http://").size())); }

int threads_named(std::string_view wanted) {
    int count = 0;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        count += name == wanted;
    }
    return count;
}

// A plain HTTP client over one loopback connection. Every read gives up after ten seconds (or `wait`), so a server
// that hangs fails the test instead of stalling it.
class Client {
public:
    // Nothing is thrown: a socket or connect failure only leaves connected() false, which each
    // test asserts before use. The receive and send timeouts make a blocked recv or send return an
    // error after `wait` seconds.
    explicit Client(uint16_t port, int wait = 10) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval timeout{wait, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        connected_ = connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~Client() { close(fd_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return connected_; }

    // Loops because send may take only part of the text; MSG_NOSIGNAL turns a write to a closed
    // connection into an error instead of a SIGPIPE that would end the test process. On error or
    // timeout the rest is dropped silently.
    void send_text(std::string_view text) {
        while (!text.empty()) {
            const ssize_t n = send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            text.remove_prefix(n);
        }
    }

    // One whole response, head and body, as the bytes it came in; the body is left out for a HEAD request.
    std::string response(bool to_head = false) {
        size_t end;
        // Reads until the blank line that ends the head. If the server closes or the read times
        // out first, whatever arrived is returned, so the caller's comparison fails instead of the
        // test hanging.
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
            if (!fill()) return take(buffer_.size());
        end += 4;
        size_t length = 0;
        // The match counts only when it lies inside this head (at < end), so a body or a later
        // pipelined response is never taken for its length. For a HEAD answer the length is
        // ignored, since the header comes without a body.
        const size_t at = buffer_.find("Content-Length: ");
        if (!to_head && at < end) length = std::stoull(buffer_.substr(at + 16));
        while (buffer_.size() < end + length)
            if (!fill()) return take(buffer_.size());
        // Only this response leaves the buffer; bytes of pipelined responses that arrived in the
        // same recv stay for the next call.
        return take(end + length);
    }

    std::string get(std::string_view path, std::string_view headers = "") {
        // Each header line the caller passes must end in CRLF; the final CRLF ends the head.
        send_text("GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(headers) + "\r\n");
        return response();
    }

    // Everything until the server closes the connection; false when it kept it open past the timeout.
    bool read_to_close(std::string* rest = nullptr) {
        // fill returns false on close and on error or timeout alike; only a close sets closed_,
        // which is what tells the two apart.
        while (fill()) {}
        if (rest) *rest = take(buffer_.size());
        return closed_;
    }

private:
    // One recv of up to 64 KiB; true only when bytes arrived. A zero return is the peer's orderly
    // close.
    bool fill() {
        char buf[65536];
        const ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n == 0) closed_ = true;
        if (n <= 0) return false;
        buffer_.append(buf, n);
        return true;
    }
    std::string take(size_t n) {
        std::string out = buffer_.substr(0, n);
        buffer_.erase(0, n);
        return out;
    }

    int fd_ = -1;
    bool connected_ = false;
    // Set once recv has returned 0; never cleared.
    bool closed_ = false;
    // Bytes received but not yet handed out by take.
    std::string buffer_;
};

// The exact bytes sent for an unknown token, a refused method or a file that cannot be served.
const std::string not_found = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";

std::string unsatisfiable(uint64_t total) {
    return "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" + std::to_string(total) +
           "\r\nContent-Length: 0\r\n\r\n";
}

std::string partial_head(uint64_t start, uint64_t end, uint64_t total) {
    // Range ends are inclusive, so the length is end - start + 1: bytes 10-19 give Content-Length
    // 10.
    return "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(start) + "-" + std::to_string(end) +
           "/" + std::to_string(total) +
           "\r\nContent-Type: video/mp4\r\nAccept-Ranges: bytes\r\nContent-Length: " + std::to_string(end - start + 1) +
           "\r\nCache-Control: no-store\r\n\r\n";
}

std::string ok_head(uint64_t length) {
    // A whole-file answer: the same headers as partial_head without Content-Range, in the order
    // the server writes them.
    return "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nAccept-Ranges: bytes\r\nContent-Length: " +
           std::to_string(length) + "\r\nCache-Control: no-store\r\n\r\n";
}

class MediaServer : public testing::Test {
protected:
    void SetUp() override {
        // The folder name holds the process id, so runs in separate processes never share files;
        // TearDown removes it with everything in it.
        dir_ = fs::temp_directory_path() / ("pellumo-media-test-" + std::to_string(getpid()));
        fs::create_directories(dir_);
        data_ = pattern(1000);
        write_file(dir_ / "screen.mov", data_);
        const auto url = media_url(dir_ / "screen.mov");
        // ASSERT in SetUp keeps the test body from running with an empty address.
        ASSERT_TRUE(url) << "the server did not start";
        url_ = *url;
        port_ = port_of(url_);
        path_ = path_of(url_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path dir_;
    std::string data_;  // the 1000 bytes of screen.mov
    std::string url_, path_;
    uint16_t port_ = 0;
};

TEST_F(MediaServer, AddressesAreFreshTokensOnLoopback) {
    const std::regex shape(R"(http://127\.0\.0\.1:(\d+)/[0-9a-f]{32}\.mov)");
    EXPECT_TRUE(std::regex_match(url_, shape)) << url_;
    // Registering the same path again must give a different address on the same port.
    const auto again = media_url(dir_ / "screen.mov");
    ASSERT_TRUE(again);
    EXPECT_NE(*again, url_);
    EXPECT_EQ(port_of(*again), port_);

    struct Case {
        const char* name;
        const char* extension;
    } cases[] = {
        {"take.mp4", ".mp4"}, {"noext", ".mp4"},   {"a.tar.gz", ".gz"},  {"odd.m#v", ".mp4"},
        {"odd.", ".mp4"},     {".hidden", ".mp4"}, {"clip.MOV", ".MOV"},
    };
    // None of these files exists, so registration does not look at the file. Only the last
    // extension counts ("a.tar.gz" gives ".gz"); a character outside letters and digits, an empty
    // extension or a leading-dot name falls back to ".mp4"; case is kept.
    for (auto [name, extension] : cases) {
        const auto url = media_url(dir_ / name);
        ASSERT_TRUE(url);
        EXPECT_TRUE(url->ends_with(extension)) << name << " -> " << *url;
        EXPECT_EQ(url->size(), std::string("http://127.0.0.1:/").size() + std::to_string(port_).size() + 32 +
                                   std::string_view(extension).size());
        release_media_url(*url);
    }
    release_media_url(*again);
}

TEST_F(MediaServer, ListensOnLoopbackOnlyFromItsOwnThread) {
    // /proc/net/tcp lists listeners as hex address:port; 0100007F is 127.0.0.1 in its byte order.
    std::ifstream tcp("/proc/net/tcp");
    const std::string table{std::istreambuf_iterator<char>(tcp), {}};
    char port_hex[8];
    snprintf(port_hex, sizeof port_hex, "%04X", port_);
    // Matches the line whose local address:port field has this port, with an all-zero remote end
    // and state 0A, the listening state; port 4000 is written 0FA0.
    const std::regex listener(std::string(R"(\n\s*\d+: ([0-9A-F]{8}):)") + port_hex + R"( 00000000:0000 0A)");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(table, match, listener)) << table;
    EXPECT_EQ(match[1], "0100007F");

    // Connection threads inherit the accept thread's name, so there may be more than one.
    EXPECT_GE(threads_named("pellumo-media"), 1);
}

TEST_F(MediaServer, AnswersRangesByteForByte) {
    // Every case uses this one connection, so the refusals at the end also show that a bad Range
    // does not drop it.
    Client client(port_);
    ASSERT_TRUE(client.connected());
    EXPECT_EQ(client.get(path_, "Range: bytes=0-\r\n"),
              "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-999/1000\r\nContent-Type: video/mp4\r\n"
              "Accept-Ranges: bytes\r\nContent-Length: 1000\r\nCache-Control: no-store\r\n\r\n" +
                  data_);
    EXPECT_EQ(client.get(path_),
              "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nAccept-Ranges: bytes\r\nContent-Length: 1000\r\n"
              "Cache-Control: no-store\r\n\r\n" +
                  data_);

    struct Case {
        const char* header;
        uint64_t start, end;
    } served[] = {
        {"Range: bytes=-100\r\n", 900, 999},
        {"Range: bytes=500-2000\r\n", 500, 999},
        {"Range: bytes=0-9,20-29\r\n", 0, 9},
        {"Range: bytes=999-\r\n", 999, 999},
        {"Range:   bytes=10-19  \r\n", 10, 19},
        {"rAnGe: bytes=1-2\r\n", 1, 2},
        {"Range: bytes=0-0\r\nX-Other: 1\r\nRange: bytes=30-39\r\n", 30, 39},  // the last Range header counts
    };
    // A suffix of 100 bytes of 1000 is 900-999; an end past the file is cut to 999; of several
    // ranges only the first is served; spaces around the value are skipped; the header name
    // matches in any case.
    for (auto [header, start, end] : served)
        EXPECT_EQ(client.get(path_, header), partial_head(start, end, 1000) + data_.substr(start, end - start + 1))
            << header;

    // Each is refused with 416: an empty suffix, a start at the file's size, another unit, a
    // non-number, an end before its start and an empty value.
    for (const char* header : {"Range: bytes=-0\r\n", "Range: bytes=1000-\r\n", "Range: items=0-9\r\n",
                               "Range: bytes=abc-\r\n", "Range: bytes=5-3\r\n", "Range:\r\n"})
        EXPECT_EQ(client.get(path_, header), unsatisfiable(1000)) << header;
}

TEST_F(MediaServer, KeepsTheConnectionForRequestAfterRequest) {
    Client client(port_);
    ASSERT_TRUE(client.connected());
    // A HEAD without a Host header is still answered; response(true) reads the head only, as no
    // body follows.
    client.send_text("HEAD " + path_ + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(client.response(true), ok_head(1000));
    EXPECT_EQ(client.get(path_), ok_head(1000) + data_);

    // Requests sent together are answered in order.
    client.send_text("GET " + path_ + " HTTP/1.1\r\nRange: bytes=0-1\r\n\r\n" + "HEAD " + path_ +
                     " HTTP/1.1\r\nRange: bytes=-3\r\n\r\n" + "GET /nothing HTTP/1.1\r\n\r\n" + "GET " + path_ +
                     " HTTP/1.1\r\nRange: bytes=2-4\r\n\r\n");
    // Four requests went out in one write; the answers come back in order, the HEAD one being the
    // head for bytes 997-999 of suffix -3, and the 404 in between leaves the connection open.
    EXPECT_EQ(client.response(), partial_head(0, 1, 1000) + data_.substr(0, 2));
    EXPECT_EQ(client.response(true), partial_head(997, 999, 1000));
    EXPECT_EQ(client.response(), not_found);
    EXPECT_EQ(client.response(), partial_head(2, 4, 1000) + data_.substr(2, 3));
}

TEST_F(MediaServer, ServesOnlyRegisteredTokensToGetAndHead) {
    Client client(port_);
    ASSERT_TRUE(client.connected());
    // path_ is "/" + token + ".mov", so the token is its characters 1 to 32.
    const std::string token = path_.substr(1, 32);
    EXPECT_EQ(client.get("/0123456789abcdef0123456789abcdef.mov"), not_found);
    EXPECT_EQ(client.get("/"), not_found);
    // An empty path makes the request line "GET  HTTP/1.1".
    EXPECT_EQ(client.get(""), not_found);
    // Only GET and HEAD in capitals are served; lowercase "get" is refused like any other method.
    for (const char* method : {"POST", "PUT", "DELETE", "get", "OPTIONS"}) {
        client.send_text(std::string(method) + " " + path_ + " HTTP/1.1\r\n\r\n");
        EXPECT_EQ(client.response(), not_found) << method;
    }
    // The token is the last segment up to its first "." or "?", whatever comes before it.
    EXPECT_EQ(client.get("/media/" + token + ".mp4?x=1", "Range: bytes=0-3\r\n"),
              partial_head(0, 3, 1000) + data_.substr(0, 4));
    EXPECT_EQ(client.get("/" + token), ok_head(1000) + data_);
    // A query is cut even when it holds a dot, and an address with no extension still finds the
    // token.
    EXPECT_EQ(client.get("/" + token + "?a.b"), ok_head(1000) + data_);
    // The connection outlived every refusal.
    EXPECT_EQ(client.get(path_, "Range: bytes=5-5\r\n"), partial_head(5, 5, 1000) + data_.substr(5, 1));
}

TEST_F(MediaServer, ReleasedAndVanishedFilesAreNotFound) {
    // A second registration of the same file has its own token, so releasing the first leaves the
    // second served.
    const auto second = media_url(dir_ / "screen.mov");
    ASSERT_TRUE(second);
    Client client(port_);
    ASSERT_TRUE(client.connected());
    EXPECT_EQ(client.get(path_), ok_head(1000) + data_);
    release_media_url(url_);
    EXPECT_EQ(client.get(path_), not_found);
    EXPECT_EQ(client.get(path_of(*second)), ok_head(1000) + data_);
    release_media_url(url_);  // again: ignored
    release_media_url("http://127.0.0.1:1/ffffffffffffffffffffffffffffffff.mp4");

    // Once the file is gone the token still exists but answers 404, as does a folder registered
    // under a video name.
    fs::remove(dir_ / "screen.mov");
    EXPECT_EQ(client.get(path_of(*second)), not_found);
    fs::create_directory(dir_ / "folder.mov");
    const auto folder = media_url(dir_ / "folder.mov");
    ASSERT_TRUE(folder);
    EXPECT_EQ(client.get(path_of(*folder)), not_found);
    release_media_url(*second);
    release_media_url(*folder);
}

TEST_F(MediaServer, EmptyFileIsUnsatisfiableEvenWithoutRange) {
    write_file(dir_ / "empty.mov", "");
    const auto url = media_url(dir_ / "empty.mov");
    ASSERT_TRUE(url);
    Client client(port_);
    ASSERT_TRUE(client.connected());
    // An empty file has no byte to serve, so even a plain GET gets 416 with total 0 instead of
    // 200.
    EXPECT_EQ(client.get(path_of(*url)), unsatisfiable(0));
    EXPECT_EQ(client.get(path_of(*url), "Range: bytes=0-\r\n"), unsatisfiable(0));
    release_media_url(*url);
}

// A request body is skipped, never taken for the next request; one of unknown length ends the connection.
TEST_F(MediaServer, RequestBodiesAreNotRequests) {
    // A complete GET sent as the POST's body: were it read as a request, an extra 200 would arrive
    // before the HEAD answer.
    const std::string smuggled = "GET " + path_ + " HTTP/1.1\r\n\r\n";
    Client client(port_);
    ASSERT_TRUE(client.connected());
    client.send_text("POST " + path_ + " HTTP/1.1\r\nContent-Length: " + std::to_string(smuggled.size()) + "\r\n\r\n" +
                     smuggled + "HEAD " + path_ + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(client.response(), not_found);
    EXPECT_EQ(client.response(true), ok_head(1000));
    // Content-Length: 0 on a GET is accepted and the range is served as usual.
    EXPECT_EQ(client.get(path_, "Content-Length: 0\r\nRange: bytes=3-3\r\n"),
              partial_head(3, 3, 1000) + data_.substr(3, 1));

    // Chunked framing, a non-numeric length and two Content-Length headers leave the body's end
    // unknown. The request is still answered and then the connection closed, so the trailing
    // "0\r\n\r\n" is never read as a request: rest holds exactly one response.
    for (const char* framing :
         {"Transfer-Encoding: chunked\r\n", "Content-Length: x\r\n", "Content-Length: 5\r\nContent-Length: 6\r\n",
          "Content-Length: 0\r\nContent-Length: 6\r\n"}) {
        Client unframed(port_);
        unframed.send_text("GET " + path_ + " HTTP/1.1\r\n" + framing + "Range: bytes=0-0\r\n\r\n" + "0\r\n\r\n");
        std::string rest;
        EXPECT_TRUE(unframed.read_to_close(&rest)) << framing;
        EXPECT_EQ(rest, partial_head(0, 0, 1000) + data_.substr(0, 1)) << framing;
    }
}

TEST_F(MediaServer, ClosesConnectionsThatNeverEndTheirHead) {
    Client client(port_);
    ASSERT_TRUE(client.connected());
    // 70 KiB of header with no end; the server closes without answering, so nothing at all arrives
    // before the close.
    client.send_text("GET " + path_ + " HTTP/1.1\r\nX-Long: " + std::string(70 * 1024, 'a'));
    std::string rest;
    EXPECT_TRUE(client.read_to_close(&rest));
    EXPECT_EQ(rest, "");
}

// The head promised a length; when the file shrinks under the copy, closing is the only honest end.
TEST_F(MediaServer, ClosesWhenTheFileEndsBeforeTheRange) {
    const fs::path big = dir_ / "big.mov";
    write_file(big, "");
    fs::resize_file(big, 64 << 20);  // sparse: zeros, no disk
    const auto url = media_url(big);
    ASSERT_TRUE(url);
    Client client(port_);
    ASSERT_TRUE(client.connected());
    client.send_text("GET " + path_of(*url) + " HTTP/1.1\r\n\r\n");
    // response(true) reads just this GET's head, leaving the body unread while the file is cut to
    // 0 bytes.
    EXPECT_EQ(client.response(true), ok_head(64 << 20));
    fs::resize_file(big, 0);
    std::string rest;
    EXPECT_TRUE(client.read_to_close(&rest));
    EXPECT_LT(rest.size(), size_t{64 << 20});
    release_media_url(*url);
}

TEST_F(MediaServer, StreamsToManyClientsAtOnce) {
    constexpr int clients = 32;
    // 1 MiB with seed 13, so its bytes differ from screen.mov's.
    const std::string big = pattern(1 << 20, 13);
    write_file(dir_ / "big.mov", big);
    const auto url = media_url(dir_ / "big.mov");
    ASSERT_TRUE(url);
    const std::string path = path_of(*url);

    std::vector<std::string> whole(clients), part(clients);
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i)
        threads.emplace_back([&, i] {
            Client client(port_);
            if (!client.connected()) return;
            whole[i] = client.get(path);
            const std::string range = std::to_string(i * 1000) + "-" + std::to_string(i * 1000 + 4095);
            part[i] = client.get(path, "Range: bytes=" + range + "\r\n");
        });
    for (auto& t : threads) t.join();
    for (int i = 0; i < clients; ++i) {
        // Compared with == inside EXPECT_TRUE, so a failure prints a size instead of a megabyte of
        // bytes.
        EXPECT_TRUE(whole[i] == ok_head(big.size()) + big) << "client " << i << " got " << whole[i].size() << " bytes";
        EXPECT_TRUE(part[i] == partial_head(i * 1000, i * 1000 + 4095, big.size()) + big.substr(i * 1000, 4096))
            << "client " << i;
    }
    release_media_url(*url);
}

int thread_count() {
    // Reads the "Threads:" line; stoi skips the whitespace after the label. Returns 0 when the
    // line is missing.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
    return 0;
}

// Clients that open connections and leave them unused, as a careless or hostile program on the machine can: only a
// few are served at once, each is closed once it keeps the server waiting, and a request of the preview's is still
// answered. The threads they cost stay few, however many they open.
TEST_F(MediaServer, IdleAndStalledClientsHoldOnlyAFewThreads) {
    const fs::path big = dir_ / "big.mov";
    write_file(big, "");
    fs::resize_file(big, 64 << 20);  // sparse: more than the sockets' buffers take in
    const auto big_url = media_url(big);
    ASSERT_TRUE(big_url);
    struct Case {
        const char* what;
        std::string sends;
    } cases[] = {
        {"connections that send nothing", ""},
        {"heads begun and never ended", "GET " + path_ + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"},
        {"answers never read", "GET " + path_of(*big_url) + " HTTP/1.1\r\n\r\n"},
    };
    // 24 is one and a half times the 16 connections served at once; the thread bound below allows
    // those 16 plus 4.
    constexpr int kClients = 24;  // half again the connections served at once
    const int before = thread_count();
    for (const auto& c : cases) {
        std::vector<std::unique_ptr<Client>> held;
        for (int i = 0; i < kClients; ++i) {
            // The 60-second client timeout is far longer than the server's few-second idle limit,
            // so read_to_close returning true means the server closed, not that the client gave
            // up. In the third case each client asks for 64 MiB and never reads, so the server's
            // sends block once socket buffers fill.
            held.push_back(std::make_unique<Client>(port_, 60));
            ASSERT_TRUE(held.back()->connected()) << c.what;
            held.back()->send_text(c.sends);
        }
        Client preview(port_, 60);
        ASSERT_TRUE(preview.connected());
        // The preview's request must still be answered while all 24 connections are held.
        EXPECT_EQ(preview.get(path_), ok_head(1000) + data_) << c.what;
        EXPECT_LE(thread_count(), before + 16 + 4) << c.what;
        EXPECT_TRUE(held.front()->read_to_close()) << c.what << ": the first was closed by the server";
    }
    release_media_url(*big_url);
}

TEST(MediaServerStart, HappensOnceForCallersArrivingTogether) {
    std::vector<std::optional<std::string>> urls(8);
    std::vector<std::thread> threads;
    // Eight threads make the first call at once; the file need not exist for an address to be
    // issued.
    for (auto& url : urls) threads.emplace_back([&url] { url = media_url("/nonexistent/screen.mov"); });
    for (auto& t : threads) t.join();
    // A second start would have bound another port.
    for (const auto& url : urls) {
        ASSERT_TRUE(url);
        // Equal ports show a single server answered for all eight.
        EXPECT_EQ(port_of(*url), port_of(*urls[0]));
        release_media_url(*url);
    }
}

TEST(MediaToken, IsTheLastSegmentBeforeItsExtensionOrQuery) {
    // The last "/" is found before any query is cut: "/x?y=/z.q" gives "z", and a path ending in
    // "/" gives an empty token.
    struct Case {
        const char* path;
        const char* token;
    } cases[] = {
        {"/media/0123456789abcdef0123456789abcdef.mp4?x=1", "0123456789abcdef0123456789abcdef"},
        {"http://127.0.0.1:4000/abc.mov", "abc"},
        {"/abc?x.y", "abc"},
        {"abc.d.e", "abc"},
        {"abc", "abc"},
        {"/a/b/", ""},
        {"", ""},
        {"/x?y=/z.q", "z"},
    };
    for (auto [path, token] : cases) EXPECT_EQ(media_token(path), token) << path;
}

// Shares the fixture, so each route test starts with screen.mov registered.
class MediaRoute : public MediaServer {};

using Headers = std::vector<std::pair<std::string, std::string>>;

// The route's headers, in order: unlike the HTTP heads there is no Cache-Control, and
// Content-Range appears even on a 200.
Headers served(uint64_t start, uint64_t end, uint64_t total) {
    return {
        {"Content-Type", "video/mp4"},
        {"Accept-Ranges", "bytes"},
        {"Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" + std::to_string(total)},
        {"Content-Length", std::to_string(end - start + 1)}};
}

TEST_F(MediaRoute, AnswersWithTheRangeInMemory) {
    // The route path is "/media/" plus the HTTP request path without its leading slash.
    const std::string route = "/media/" + path_.substr(1);
    EXPECT_EQ(answer_media_route(route, std::nullopt), (MediaRouteResponse{200, served(0, 999, 1000), data_}));
    EXPECT_EQ(answer_media_route(route + "?x=1", "bytes=-100"),
              (MediaRouteResponse{206, served(900, 999, 1000), data_.substr(900)}));
    EXPECT_EQ(answer_media_route("pellumo://app" + route, "bytes=10-19"),
              (MediaRouteResponse{206, served(10, 19, 1000), data_.substr(10, 10)}));
    EXPECT_EQ(answer_media_route(route, "bytes=-0"),
              (MediaRouteResponse{416, {{"Content-Range", "bytes */1000"}}, ""}));
    // A header with control characters counts as no range text, but the request still had a Range header.
    EXPECT_EQ(answer_media_route(route, "bytes=5-9\x01"), (MediaRouteResponse{206, served(0, 999, 1000), data_}));
    // A tab after the range is stripped like a space, so bytes 5-9 are served.
    EXPECT_EQ(answer_media_route(route, "bytes=5-9\t"),
              (MediaRouteResponse{206, served(5, 9, 1000), data_.substr(5, 5)}));

    // An unregistered token, and below a released one, give 404 with no headers and no body.
    EXPECT_EQ(answer_media_route("/media/0123456789abcdef0123456789abcdef.mp4", std::nullopt),
              (MediaRouteResponse{404, {}, ""}));
    release_media_url(url_);
    EXPECT_EQ(answer_media_route(route, std::nullopt), (MediaRouteResponse{404, {}, ""}));
}

TEST_F(MediaRoute, CapsEachAnswerAtFourMebibytes) {
    const std::string big = pattern(5 << 20, 29);
    write_file(dir_ / "big.mov", big);
    const auto url = media_url(dir_ / "big.mov");
    ASSERT_TRUE(url);
    const std::string route = "/media/" + path_of(*url).substr(1);
    // The cap is 4 MiB, 4194304 bytes, of a 5 MiB file.
    constexpr uint64_t cap = 4 << 20;
    const auto whole = answer_media_route(route, std::nullopt);
    EXPECT_EQ(whole.status, 200);
    // Without a range the status is still 200, but the body stops at cap - 1 and Content-Range
    // names the true total.
    EXPECT_EQ(whole.headers, served(0, cap - 1, big.size()));
    EXPECT_TRUE(whole.body == big.substr(0, cap));

    const auto tail = answer_media_route(route, "bytes=1000000-");
    EXPECT_EQ(tail.status, 206);
    // From offset 1000000 the cap still limits the body to 4194304 bytes, well short of the file's
    // end.
    EXPECT_EQ(tail.headers, served(1000000, 1000000 + cap - 1, big.size()));
    EXPECT_TRUE(tail.body == big.substr(1000000, cap));

    const auto end = answer_media_route(route, "bytes=-10");
    EXPECT_EQ(end, (MediaRouteResponse{206, served(big.size() - 10, big.size() - 1, big.size()),
                                       big.substr(big.size() - 10)}));

    fs::remove(dir_ / "big.mov");
    // The token keeps the path, not the file: removal gives 404, and a new empty file at the same
    // path gives 416 with total 0.
    EXPECT_EQ(answer_media_route(route, std::nullopt), (MediaRouteResponse{404, {}, ""}));
    write_file(dir_ / "big.mov", "");
    EXPECT_EQ(answer_media_route(route, std::nullopt), (MediaRouteResponse{416, {{"Content-Range", "bytes */0"}}, ""}));
    release_media_url(*url);
}

}  // namespace
}  // namespace pellumo
