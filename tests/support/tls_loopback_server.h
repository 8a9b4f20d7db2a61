#pragma once

// An HTTP server on a loopback port, over TLS with a certificate authority
// made for the run (or plain), whose answer is what a test makes it: a
// whole reply, or a beginning followed by a stream that never ends. Made
// for the update check's hostile answers; header-only, needs OpenSSL.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tarnwick::testing {

// A certificate with its key.
struct TestCertificate {
    std::shared_ptr<EVP_PKEY> key;
    std::shared_ptr<X509> cert;
};

// A certificate authority that exists for one run: it issues server
// certificates and writes its own certificate as a PEM file for the client
// to trust.
class TestCertificateAuthority {
public:
    explicit TestCertificateAuthority(const std::string& commonName = "Tarnwick test CA") {
        own_ = make(commonName, nullptr, "critical,CA:TRUE", "critical,keyCertSign,cRLSign", "");
        char pattern[] = "/tmp/tarnwick-test-ca-XXXXXX";
        const int fd = ::mkstemp(pattern);
        if (fd >= 0) {
            path_ = pattern;
            FILE* file = ::fdopen(fd, "w");
            PEM_write_X509(file, own_.cert.get());
            std::fclose(file);
        }
    }
    ~TestCertificateAuthority() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    TestCertificateAuthority(const TestCertificateAuthority&) = delete;
    TestCertificateAuthority& operator=(const TestCertificateAuthority&) = delete;

    // The PEM file of this authority's certificate.
    const std::string& pemFile() const { return path_; }

    // A server certificate for the subject alternative name given in
    // OpenSSL's form: "IP:127.0.0.1", "DNS:maker.test".
    TestCertificate issue(const std::string& altName) const {
        return make("tarnwick test server", &own_, "critical,CA:FALSE", "critical,digitalSignature", altName);
    }

private:
    static TestCertificate make(const std::string& commonName, const TestCertificate* issuer, const char* basic,
                                const char* usage, const std::string& altName) {
        TestCertificate made;
        made.key.reset(EVP_EC_gen("P-256"), EVP_PKEY_free);
        made.cert.reset(X509_new(), X509_free);
        X509* cert = made.cert.get();
        static std::atomic<long> serial{1};
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 2 * 86400);
        X509_set_pubkey(cert, made.key.get());
        X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
        X509* issuerCert = issuer ? issuer->cert.get() : cert;
        X509_set_issuer_name(cert, X509_get_subject_name(issuerCert));
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, issuerCert, cert, nullptr, nullptr, 0);
        const auto add = [&](int nid, const std::string& value) {
            if (value.empty()) return;
            X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
            if (ext) X509_add_ext(cert, ext, -1);
            X509_EXTENSION_free(ext);
        };
        add(NID_basic_constraints, basic);
        add(NID_key_usage, usage);
        add(NID_subject_key_identifier, "hash");
        if (issuer) add(NID_authority_key_identifier, "keyid:always");
        add(NID_subject_alt_name, altName);
        X509_sign(cert, issuer ? issuer->key.get() : made.key.get(), EVP_sha256());
        return made;
    }

    TestCertificate own_;
    std::string path_;
};

// What the server sends once it has read a request: `head` as it stands,
// then `filler` over and over until `streamLimit` bytes of it have gone out
// (0: no filler), then `tail`. After that it ends the connection, or, when
// `holdOpen`, sends nothing more while the connection stays open, so that
// the answer never ends.
struct LoopbackAnswer {
    std::string head;
    std::string filler;
    std::size_t streamLimit = 0;
    bool holdOpen = false;
    std::string tail;

    // The reply as it stands.
    static LoopbackAnswer whole(std::string reply) {
        LoopbackAnswer answer;
        answer.head = std::move(reply);
        return answer;
    }
    // head, `bytes` of filler, tail, and the end.
    static LoopbackAnswer streamed(std::string head, std::string filler, std::size_t bytes, std::string tail) {
        LoopbackAnswer answer = whole(std::move(head));
        answer.filler = std::move(filler);
        answer.streamLimit = bytes;
        answer.tail = std::move(tail);
        return answer;
    }
    // head, `bytes` of filler, and then nothing, the connection held open.
    static LoopbackAnswer endless(std::string head, std::string filler, std::size_t bytes) {
        LoopbackAnswer answer = streamed(std::move(head), std::move(filler), bytes, "");
        answer.holdOpen = true;
        return answer;
    }
};

class TlsLoopbackServer {
public:
    // certificate null: plain HTTP.
    TlsLoopbackServer(const TestCertificate* certificate, LoopbackAnswer answer) : answer_(std::move(answer)) {
        ::signal(SIGPIPE, SIG_IGN);  // writes to a client that has gone
        if (certificate) {
            ctx_ = SSL_CTX_new(TLS_server_method());
            SSL_CTX_use_certificate(ctx_, certificate->cert.get());
            SSL_CTX_use_PrivateKey(ctx_, certificate->key.get());
        }
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 16);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~TlsLoopbackServer() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (Client& client : clients_) ::shutdown(client.fd, SHUT_RDWR);
        }
        for (Client& client : clients_) client.thread.join();
        for (Client& client : clients_) ::close(client.fd);
        ::close(listener_);
        if (ctx_) SSL_CTX_free(ctx_);
    }
    TlsLoopbackServer(const TlsLoopbackServer&) = delete;
    TlsLoopbackServer& operator=(const TlsLoopbackServer&) = delete;

    // "https://127.0.0.1:port" (or http), without a trailing "/".
    std::string site() const {
        return std::string(ctx_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
    }
    int port() const { return port_; }

    std::atomic<int> accepted{0};
    std::atomic<int> requests{0};  // read whole, over an accepted handshake
    std::atomic<std::size_t> bytesSent{0};
    std::atomic<int> clientsGone{0};  // writes that failed: the client left

private:
    struct Client {
        int fd = -1;
        std::thread thread;
    };

    void acceptLoop() {
        for (;;) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            ++accepted;
            timeval wait{10, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) {
                ::close(fd);
                return;
            }
            Client& client = clients_.emplace_back();
            client.fd = fd;
            client.thread = std::thread([this, fd] { serve(fd); });
        }
    }

    void serve(int fd) {
        SSL* ssl = nullptr;
        if (ctx_) {
            ssl = SSL_new(ctx_);
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) != 1) {
                SSL_free(ssl);
                return;
            }
        }
        const auto receive = [&](char* buffer, int size) {
            return ssl ? SSL_read(ssl, buffer, size) : static_cast<int>(::recv(fd, buffer, size, 0));
        };
        const auto send = [&](const std::string& bytes) {
            const int sent = ssl ? SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()))
                                 : static_cast<int>(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL));
            if (sent <= 0) return false;
            bytesSent += static_cast<std::size_t>(sent);
            return true;
        };
        std::string request;
        char buffer[4096];
        // A plain server that is sent a TLS handshake answers it all the same.
        const auto wholeRequest = [&] {
            return request.find("\r\n\r\n") != std::string::npos || (!ssl && !request.empty() && request[0] == 0x16);
        };
        while (!wholeRequest()) {
            const int got = receive(buffer, sizeof buffer);
            if (got <= 0) break;
            request.append(buffer, static_cast<std::size_t>(got));
        }
        if (wholeRequest()) {
            ++requests;
            bool going = send(answer_.head);
            for (std::size_t streamed = 0; going && !answer_.filler.empty() && streamed < answer_.streamLimit;
                 streamed += answer_.filler.size())
                going = !stopping_ && send(answer_.filler);
            if (going && !answer_.tail.empty()) going = send(answer_.tail);
            if (!going && !stopping_) ++clientsGone;
            // Held open: the client sees an answer that never ends.
            if (going && answer_.holdOpen) holdUntilTheClientLeaves(fd);
        }
        if (ssl) {
            if (!answer_.holdOpen) SSL_shutdown(ssl);
            SSL_free(ssl);
        }
        ::shutdown(fd, SHUT_WR);  // the end of the answer; closed with the server
    }

    void holdUntilTheClientLeaves(int fd) {
        while (!stopping_) {
            pollfd watched{fd, POLLIN | POLLRDHUP, 0};
            if (::poll(&watched, 1, 100) < 0) return;
            if (watched.revents & (POLLRDHUP | POLLHUP | POLLERR)) return;
            char bytes[4096];
            if ((watched.revents & POLLIN) && ::recv(fd, bytes, sizeof bytes, MSG_DONTWAIT) <= 0) return;
        }
    }

    LoopbackAnswer answer_;
    SSL_CTX* ctx_ = nullptr;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::mutex mutex_;
    std::list<Client> clients_;
};

}  // namespace tarnwick::testing
