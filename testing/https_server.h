#pragma once
// A small HTTPS server on 127.0.0.1 for the installer's tests, with a self-signed certificate it
// makes itself. Requests are served one at a time on a thread of its own.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace pellumo::testing {

struct Response {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    bool content_length = true;          // false: the body ends when the connection closes
    std::size_t piece = 65536;           // bytes written at a time
    std::chrono::milliseconds pause{0};  // between pieces
};

class HttpsServer {
public:
    // The certificate and key go into `folder`.
    explicit HttpsServer(const std::filesystem::path& folder);
    ~HttpsServer();
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    std::string base_url() const;                               // "https://127.0.0.1:PORT"
    std::filesystem::path ca_file() const { return ca_file_; }  // the certificate as a trust anchor

    void route(const std::string& path, Response response);
    int requests(const std::string& path);  // how often a path was asked for

private:
    void serve();
    void answer(int client);

    std::filesystem::path ca_file_;
    void* ssl_ctx_ = nullptr;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::map<std::string, Response> routes_;
    std::map<std::string, int> counts_;
    std::thread thread_;
};

}  // namespace pellumo::testing
