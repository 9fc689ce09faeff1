/*
 * Serves HTTPS on a loopback port from a thread of its own, using a freshly made self-signed EC
 * certificate that it writes into the given folder for clients to trust. The constructor builds
 * the certificate, the TLS context and the listening socket, then starts serve(). serve() polls
 * the listener and hands each accepted connection to answer(), one at a time. The test thread and
 * the serving thread share routes_ and counts_ under mutex_. stop_ ends both the loop and any body
 * being written, and the destructor joins the thread before closing the socket and freeing the
 * context.
 */
#include "testing/https_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>

namespace pellumo::testing {
namespace {

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test server: ") + what);
}

void add_extension(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext && X509_add_ext(cert, ext, -1), "certificate extension");
    X509_EXTENSION_free(ext);
}

// A self-signed certificate for the address 127.0.0.1, which is also its own trust anchor.
std::pair<EVP_PKEY*, X509*> make_certificate() {
    // Validity runs from an hour back to a day ahead, so a client clock slightly behind still
    // accepts the certificate.
    EVP_PKEY* key = EVP_EC_gen("P-256");
    check(key, "key");
    X509* cert = X509_new();
    // Version value 2 means X.509 v3, which the extensions added below require.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    // Issuer equals subject, so the certificate is self-signed; CA:TRUE lets it act as its own
    // trust anchor, and the IP subject alternative name is what clients match against 127.0.0.1.
    X509_set_issuer_name(cert, name);
    add_extension(cert, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert, NID_subject_alt_name, "IP:127.0.0.1");
    check(X509_sign(cert, key, EVP_sha256()) > 0, "signing");
    return {key, cert};
}

const char* reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 302: return "Found";
        case 404: return "Not Found";
        default: return "Status";
    }
}

}  // namespace

HttpsServer::HttpsServer(const std::filesystem::path& folder) {
    ::signal(SIGPIPE, SIG_IGN);  // a client that hangs up mid-body must not end the test
    auto [key, cert] = make_certificate();
    ca_file_ = folder / "feed-ca.pem";
    FILE* f = std::fopen(ca_file_.c_str(), "w");
    check(f && PEM_write_X509(f, cert), "writing the certificate");
    std::fclose(f);

    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    check(ctx && SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1, "TLS context");
    // The context keeps its own references to the certificate and key, so the local ones can be
    // freed here.
    X509_free(cert);
    EVP_PKEY_free(key);
    ssl_ctx_ = ctx;

    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port, which getsockname then reads back into port_.
    addr.sin_port = 0;
    check(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "bind");
    check(::listen(listener_, 16) == 0, "listen");
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
}

HttpsServer::~HttpsServer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
    SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

std::string HttpsServer::base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }

void HttpsServer::route(const std::string& path, Response response) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(response);
}

int HttpsServer::requests(const std::string& path) {
    std::lock_guard lock(mutex_);
    return counts_[path];
}

void HttpsServer::serve() {
    while (!stop_) {
        pollfd p{listener_, POLLIN, 0};
        // The 50 ms timeout makes the loop notice stop_ within that time even when no client
        // connects.
        if (::poll(&p, 1, 50) <= 0) continue;
        int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        // These timeouts stop a stalled client from holding the only serving thread for more than
        // about five seconds per read or write.
        timeval timeout{5, 0};
        ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        answer(client);
        ::close(client);
    }
}

void HttpsServer::answer(int client) {
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
    SSL_set_fd(ssl, client);
    if (SSL_accept(ssl) != 1) {  // for example a client that refused our certificate
        SSL_free(ssl);
        ERR_clear_error();
        return;
    }
    std::string request;
    char buf[4096];
    // Reads only until the blank line that ends the headers; any request body is ignored, and on
    // error or close it goes on with what arrived.
    while (request.find("\r\n\r\n") == std::string::npos) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, std::size_t(n));
    }
    // "GET /path HTTP/1.1"
    auto first = request.find(' '), second = request.find(' ', first + 1);
    // For "GET /feed HTTP/1.1", first is 3 and second is 9, giving "/feed"; a request with no
    // space is counted under the empty path.
    std::string path = first == std::string::npos ? "" : request.substr(first + 1, second - first - 1);

    Response r;
    {
        std::lock_guard lock(mutex_);
        ++counts_[path];
        auto it = routes_.find(path);
        // Unrouted paths are still counted, then answered with 404.
        r = it != routes_.end() ? it->second : Response{.status = 404, .body = "not here"};
    }
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) + "\r\nConnection: close\r\n";
    // Without Content-Length, the client can only find the end of the body when the connection
    // closes.
    if (r.content_length) head += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    for (auto& [k, v] : r.headers) head += k + ": " + v + "\r\n";
    head += "\r\n";
    bool ok = SSL_write(ssl, head.data(), int(head.size())) > 0;
    // With a 150000-byte body and piece 65536, this writes 65536, 65536 and 18928 bytes, pausing
    // before the second and third writes. It stops early if a write fails or the server is
    // stopping.
    for (std::size_t at = 0; ok && at < r.body.size() && !stop_; at += r.piece) {
        if (r.pause.count() && at > 0) std::this_thread::sleep_for(r.pause);
        std::size_t n = std::min(r.piece, r.body.size() - at);
        ok = SSL_write(ssl, r.body.data() + at, int(n)) > 0;
    }
    // A clean TLS close is sent only after the whole response was written.
    if (ok) SSL_shutdown(ssl);
    SSL_free(ssl);
    ERR_clear_error();
}

}  // namespace pellumo::testing
