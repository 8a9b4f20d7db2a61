#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/os_services.h"

namespace tarnwick {

// HTTP GET with WinHTTP, asynchronous: no thread waits on the network. The
// answer goes to the poster (which runs it on the GUI thread), exactly once:
// the body of a successful response, or the empty text for every failure
// (an error status, a body over the limit, the end of the time allowed).
// The time limit is kept here: WinHTTP's own timeouts do not cover every
// stall (under Wine a server that accepts and never answers is waited for
// without end). Destroying the client abandons the requests still running;
// their answers are not posted.
class WinHttpClient {
public:
    using Poster = std::function<void(std::function<void()>)>;

    struct Options {
        // Longer answers count as failed fetches.
        std::size_t maxBodyBytes = HttpBodyLimit;
        std::string userAgent = "Tarnwick";
    };

    explicit WinHttpClient(Poster poster);
    WinHttpClient(Poster poster, Options options);
    ~WinHttpClient();
    WinHttpClient(const WinHttpClient&) = delete;
    WinHttpClient& operator=(const WinHttpClient&) = delete;

    // http and https addresses only; anything else answers empty.
    void get(const std::string& address, int timeoutMs, std::function<void(std::string body)> done);

    // Requests begun and not yet answered or abandoned.
    std::size_t pendingCount() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace tarnwick
