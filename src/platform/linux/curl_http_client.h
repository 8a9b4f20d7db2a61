#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace tarnwick {

// HTTP GET with libcurl, one worker thread per request. The answer goes to
// the poster (which runs it on the GUI thread), exactly once: the body of a
// successful response, the empty text for every failure, an error status,
// the end of the time allowed and an answer longer than HttpBodyLimit (body
// or headers; the transfer stops there). The request's socket carries the
// mark of the program's own traffic. Destroying the client abandons the
// requests still running and waits for their threads; their answers are not
// posted.
class CurlHttpClient {
public:
    using Poster = std::function<void(std::function<void()>)>;

    // caFile: a PEM file of the certificate authorities that https servers
    // are checked against instead of the system's; empty for the system's.
    explicit CurlHttpClient(Poster poster, std::string caFile = {});
    ~CurlHttpClient();
    CurlHttpClient(const CurlHttpClient&) = delete;
    CurlHttpClient& operator=(const CurlHttpClient&) = delete;

    void get(const std::string& address, int timeoutMs, std::function<void(std::string body)> done);

private:
    struct Request {
        std::thread thread;
        std::atomic<bool> finished{false};
    };
    void reapFinished();

    Poster poster_;
    std::string caFile_;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::list<Request> requests_;
};

// The body, or the empty text; blocking. For the worker threads and tests.
std::string curlGet(const std::string& address, int timeoutMs, const std::atomic<bool>* abandon = nullptr,
                    const std::string& caFile = {});

}  // namespace tarnwick
