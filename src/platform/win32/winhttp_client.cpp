#include "platform/win32/winhttp_client.h"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/win32/win32_handles.h"
#include "platform/win32/win32_text.h"

namespace tarnwick {

namespace {

using Clock = std::chrono::steady_clock;
constexpr DWORD ReadChunk = 8192;

struct InternetHandleTraits : NullIsEmpty {
    static void free(HINTERNET handle) { ::WinHttpCloseHandle(handle); }
};
using UniqueInternetHandle = UniqueHandle<HINTERNET, InternetHandleTraits>;

struct Request {
    std::uint64_t id = 0;
    WinHttpClient::State* owner = nullptr;
    HINTERNET connection = nullptr;
    HINTERNET request = nullptr;
    std::string body;
    std::function<void(std::string)> done;
    Clock::time_point deadline;
    char buffer[ReadChunk];
    bool readPending = false;
    bool finished = false;
};

// WinHTTP calls back on its own threads, sometimes from inside the call that
// started the step, and under Wine sometimes after the handle has been
// closed. Every request is found through this table by its number (the
// handle's context), under one lock; a request that has been answered or
// abandoned is no longer in it, and late calls find nothing.
std::recursive_mutex& tableMutex() {
    static auto* mutex = new std::recursive_mutex;
    return *mutex;
}
std::unordered_map<std::uint64_t, std::shared_ptr<Request>>& table() {
    static auto* requests = new std::unordered_map<std::uint64_t, std::shared_ptr<Request>>;
    return *requests;
}
std::uint64_t nextId = 1;

// Closing handles and posting answers happen after the lock is let go, when
// the outermost call of this thread leaves.
struct Deferred {
    std::vector<HINTERNET> handles;
    std::vector<std::function<void()>> actions;
};
thread_local int depth = 0;
thread_local Deferred deferred;

class Locked {
public:
    Locked() : lock_(tableMutex()) { ++depth; }
    ~Locked() {
        if (--depth > 0) return;
        Deferred work = std::move(deferred);
        deferred = Deferred();
        lock_.unlock();
        for (HINTERNET handle : work.handles) ::WinHttpCloseHandle(handle);
        for (auto& action : work.actions) action();
    }
    std::unique_lock<std::recursive_mutex>& lock() { return lock_; }

private:
    std::unique_lock<std::recursive_mutex> lock_;
};

}  // namespace

struct WinHttpClient::State {
    Poster poster;
    Options options;
    HINTERNET session = nullptr;
    std::vector<std::uint64_t> mine;
    // Requests abandoned while a read may still write into their buffer.
    std::vector<std::shared_ptr<Request>> abandonedReads;
    // Handles of finished requests, closed by the watchdog thread: closing
    // one inside WinHTTP's callback of that request can wait for that very
    // callback to end (Wine does, when the server is still sending).
    std::vector<HINTERNET> closing;
    std::condition_variable_any wake;
    bool stopping = false;
    std::thread watchdog;
};

namespace {

// Takes its own reference: the caller's may be the table's, which the
// erasing below destroys.
void forget(std::shared_ptr<Request> request) {
    request->finished = true;
    table().erase(request->id);
    auto& mine = request->owner->mine;
    mine.erase(std::remove(mine.begin(), mine.end(), request->id), mine.end());
    auto& closing = request->owner->closing;
    if (request->request) closing.push_back(request->request);
    if (request->connection) closing.push_back(request->connection);
    if (request->request || request->connection) request->owner->wake.notify_all();
    request->request = request->connection = nullptr;
    if (request->readPending) request->owner->abandonedReads.push_back(request);
}

// Answers the request once: the body, or the empty text on failure.
void finish(const std::shared_ptr<Request>& request, bool succeeded) {
    if (request->finished) return;
    WinHttpClient::State* owner = request->owner;
    std::string body = succeeded ? std::move(request->body) : std::string();
    auto done = std::move(request->done);
    forget(request);
    if (owner->stopping || !done) return;
    deferred.actions.push_back([poster = owner->poster, done = std::move(done), body = std::move(body)]() mutable {
        poster([done = std::move(done), body = std::move(body)]() mutable { done(std::move(body)); });
    });
}

void askForData(const std::shared_ptr<Request>& request) {
    if (request->finished) return;
    if (!::WinHttpQueryDataAvailable(request->request, nullptr)) finish(request, false);
}

void onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
    Locked locked;
    const auto found = table().find(static_cast<std::uint64_t>(context));
    if (found == table().end()) return;
    const std::shared_ptr<Request> request = found->second;
    if (request->finished) return;
    switch (status) {
        case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
            if (!::WinHttpReceiveResponse(request->request, nullptr)) finish(request, false);
            break;
        case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE: {
            DWORD code = 0;
            DWORD size = sizeof code;
            if (!::WinHttpQueryHeaders(request->request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                       WINHTTP_HEADER_NAME_BY_INDEX, &code, &size, WINHTTP_NO_HEADER_INDEX) ||
                code >= 400) {
                finish(request, false);
                break;
            }
            askForData(request);
            break;
        }
        case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE: {
            const DWORD available = info && length >= sizeof(DWORD) ? *static_cast<DWORD*>(info) : 0;
            if (available == 0) {
                finish(request, true);
                break;
            }
            request->readPending = true;
            if (!::WinHttpReadData(request->request, request->buffer, std::min(available, ReadChunk), nullptr)) {
                request->readPending = false;
                finish(request, false);
            }
            break;
        }
        case WINHTTP_CALLBACK_STATUS_READ_COMPLETE: {
            request->readPending = false;
            if (length == 0) {
                finish(request, true);
                break;
            }
            if (request->body.size() + length > request->owner->options.maxBodyBytes) {
                finish(request, false);
                break;
            }
            request->body.append(request->buffer, length);
            askForData(request);
            break;
        }
        case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
            request->readPending = false;
            finish(request, false);
            break;
        default:
            break;
    }
}

void watch(WinHttpClient::State* state) {
    for (;;) {
        Locked locked;  // leaving it posts the answers and closes the handles
        deferred.handles.insert(deferred.handles.end(), state->closing.begin(), state->closing.end());
        state->closing.clear();
        if (state->stopping) return;
        Clock::time_point next = Clock::time_point::max();
        std::vector<std::shared_ptr<Request>> due;
        const Clock::time_point now = Clock::now();
        for (std::uint64_t id : state->mine) {
            const auto found = table().find(id);
            if (found == table().end()) continue;
            if (found->second->deadline <= now)
                due.push_back(found->second);
            else
                next = std::min(next, found->second->deadline);
        }
        for (const auto& request : due) finish(request, false);
        if (!due.empty() || !state->closing.empty()) continue;
        if (next == Clock::time_point::max())
            state->wake.wait(locked.lock());
        else
            state->wake.wait_until(locked.lock(), next);
    }
}

HINTERNET openSession(const std::string& userAgent) {
    const std::wstring agent = widen(userAgent);
    // The system's proxy settings where Windows offers them (8.1 and later).
    HINTERNET session = ::WinHttpOpen(agent.c_str(), 4 /* WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY */,
                                      WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    if (!session)
        session = ::WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    if (!session) return nullptr;
    UniqueInternetHandle owned(session);
    if (::WinHttpSetStatusCallback(session, onStatus, WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS, 0) ==
        WINHTTP_INVALID_STATUS_CALLBACK)
        return nullptr;
    DWORD redirects = 5;
    ::WinHttpSetOption(session, WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &redirects, sizeof redirects);
    // Headers past the same limit as the body fail the request (WinHTTP's
    // default is that size too; Wine keeps no such limit).
    DWORD headerLimit = static_cast<DWORD>(HttpBodyLimit);
    ::WinHttpSetOption(session, WINHTTP_OPTION_MAX_RESPONSE_HEADER_SIZE, &headerLimit, sizeof headerLimit);
    // An https request is never redirected to plain http (WinHTTP's default
    // too, made sure of here).
    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP;
    ::WinHttpSetOption(session, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
    return owned.take();
}

}  // namespace

WinHttpClient::WinHttpClient(Poster poster) : WinHttpClient(std::move(poster), Options()) {}

WinHttpClient::WinHttpClient(Poster poster, Options options) : state_(std::make_shared<State>()) {
    state_->poster = poster ? std::move(poster) : [](std::function<void()> fn) { fn(); };
    state_->options = std::move(options);
    state_->session = openSession(state_->options.userAgent);
    State* state = state_.get();
    state_->watchdog = std::thread([state] { watch(state); });
}

WinHttpClient::~WinHttpClient() {
    {
        Locked locked;
        state_->stopping = true;
        for (std::uint64_t id : std::vector<std::uint64_t>(state_->mine)) {
            const auto found = table().find(id);
            if (found != table().end()) forget(found->second);
        }
        state_->wake.notify_all();
    }
    state_->watchdog.join();
    std::vector<HINTERNET> left;
    {
        Locked locked;
        left.swap(state_->closing);
    }
    for (HINTERNET handle : left) ::WinHttpCloseHandle(handle);
    if (state_->session) ::WinHttpCloseHandle(state_->session);
}

std::size_t WinHttpClient::pendingCount() const {
    Locked locked;
    return state_->mine.size();
}

void WinHttpClient::get(const std::string& address, int timeoutMs, std::function<void(std::string body)> done) {
    Locked locked;
    auto request = std::make_shared<Request>();
    request->id = nextId++;
    request->owner = state_.get();
    request->done = std::move(done);
    request->deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 1));
    table()[request->id] = request;
    state_->mine.push_back(request->id);
    state_->wake.notify_all();

    const std::wstring url = widen(address);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = 1;
    if (!state_->session || url.empty() || !::WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts) ||
        (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) || parts.dwHostNameLength == 0) {
        finish(request, false);
        return;
    }
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring path(parts.lpszUrlPath ? std::wstring(parts.lpszUrlPath, parts.dwUrlPathLength) : std::wstring());
    if (parts.lpszExtraInfo) path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (path.empty()) path = L"/";

    request->connection = ::WinHttpConnect(state_->session, host.c_str(), parts.nPort, 0);
    if (request->connection)
        request->request =
            ::WinHttpOpenRequest(request->connection, L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                 WINHTTP_DEFAULT_ACCEPT_TYPES,
                                 parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0);
    if (!request->request) {
        finish(request, false);
        return;
    }
    const int limit = std::max(timeoutMs, 1);
    ::WinHttpSetTimeouts(request->request, limit, limit, limit, limit);
    if (!::WinHttpSendRequest(request->request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0,
                              static_cast<DWORD_PTR>(request->id)))
        finish(request, false);
}

}  // namespace tarnwick
