#include "platform/linux/curl_http_client.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>

#include "platform/linux/own_traffic_mark.h"

namespace tarnwick {

namespace {

void initialiseCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::size_t appendBody(char* data, std::size_t size, std::size_t count, void* body) {
    static_cast<std::string*>(body)->append(data, size * count);
    return size * count;
}

// The mark lets the interception rules pass the program's own request; a
// process without the right to set it still makes the request.
int markSocket(void*, curl_socket_t socket, curlsocktype) {
    const unsigned mark = OwnTrafficMark;
    ::setsockopt(socket, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
    return CURL_SOCKOPT_OK;
}

int checkAbandoned(void* abandon, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* flag = static_cast<const std::atomic<bool>*>(abandon);
    return flag && flag->load() ? 1 : 0;
}

}  // namespace

std::string curlGet(const std::string& address, int timeoutMs, const std::atomic<bool>* abandon) {
    initialiseCurlOnce();
    CURL* curl = curl_easy_init();
    if (!curl) return {};
    std::string body;
    curl_easy_setopt(curl, CURLOPT_URL, address.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max(timeoutMs, 1)));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, markSocket);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, checkAbandoned);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(abandon));
    const CURLcode result = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    if (result != CURLE_OK) return {};
    return body;
}

CurlHttpClient::CurlHttpClient(Poster poster) : poster_(std::move(poster)) {
    initialiseCurlOnce();
}

CurlHttpClient::~CurlHttpClient() {
    stopping_ = true;
    std::lock_guard<std::mutex> lock(mutex_);
    for (Request& request : requests_)
        if (request.thread.joinable()) request.thread.join();
}

void CurlHttpClient::reapFinished() {
    for (auto it = requests_.begin(); it != requests_.end();) {
        if (it->finished) {
            it->thread.join();
            it = requests_.erase(it);
        } else {
            ++it;
        }
    }
}

void CurlHttpClient::get(const std::string& address, int timeoutMs, std::function<void(std::string body)> done) {
    std::lock_guard<std::mutex> lock(mutex_);
    reapFinished();
    Request& request = requests_.emplace_back();
    request.thread = std::thread([this, address, timeoutMs, done = std::move(done), &request]() mutable {
        std::string body = curlGet(address, timeoutMs, &stopping_);
        if (!stopping_) poster_([done = std::move(done), body = std::move(body)]() mutable { done(std::move(body)); });
        request.finished = true;
    });
}

}  // namespace tarnwick
