#include "platform/linux/curl_http_client.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>

#include "platform/linux/own_traffic_mark.h"
#include "platform/os_services.h"

namespace tarnwick {

namespace {

void initialiseCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What a transfer has taken in so far. Past the limit the callbacks refuse
// the data, which ends the transfer as failed.
struct Intake {
    std::string body;
    std::size_t headerBytes = 0;
    const std::atomic<bool>* abandon = nullptr;
};

std::size_t appendBody(char* data, std::size_t size, std::size_t count, void* intake) {
    std::string& body = static_cast<Intake*>(intake)->body;
    const std::size_t bytes = size * count;
    if (bytes > HttpBodyLimit - body.size()) return 0;
    body.append(data, bytes);
    return bytes;
}

// Headers of every response on the way, redirects included.
std::size_t countHeader(char*, std::size_t size, std::size_t count, void* intake) {
    std::size_t& taken = static_cast<Intake*>(intake)->headerBytes;
    const std::size_t bytes = size * count;
    if (bytes > HttpBodyLimit - taken) return 0;
    taken += bytes;
    return bytes;
}

// The mark lets the interception rules pass the program's own request; a
// process without the right to set it still makes the request.
int markSocket(void*, curl_socket_t socket, curlsocktype) {
    const unsigned mark = OwnTrafficMark;
    ::setsockopt(socket, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
    return CURL_SOCKOPT_OK;
}

// The connection's socket, close-on-exec from the start: libcurl makes
// its own without the flag, and a tool or browser the program starts
// meanwhile would inherit it.
curl_socket_t openSocket(void*, curlsocktype, curl_sockaddr* address) {
    const int socket = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    return socket < 0 ? CURL_SOCKET_BAD : socket;
}

// Also stops a redirect whose body never ends: that body is read and
// dropped, so only the count of bytes received shows it.
int checkProgress(void* intake, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
    const auto* flag = static_cast<const Intake*>(intake)->abandon;
    if (flag && flag->load()) return 1;
    return received > static_cast<curl_off_t>(HttpBodyLimit) ? 1 : 0;
}

bool isHttps(const std::string& address) {
    static constexpr char Scheme[] = "https://";
    if (address.size() < sizeof Scheme - 1) return false;
    for (std::size_t i = 0; i + 1 < sizeof Scheme; ++i) {
        char c = address[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != Scheme[i]) return false;
    }
    return true;
}

}  // namespace

std::string curlGet(const std::string& address, int timeoutMs, const std::atomic<bool>* abandon,
                    const std::string& caFile) {
    initialiseCurlOnce();
    CURL* curl = curl_easy_init();
    if (!curl) return {};
    Intake intake;
    intake.abandon = abandon;
    curl_easy_setopt(curl, CURLOPT_URL, address.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // What was asked over https stays on https.
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, isHttps(address) ? "https" : "http,https");
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
    // An announced length past the limit fails before the body comes.
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(HttpBodyLimit));
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max(timeoutMs, 1)));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &intake);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, countHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &intake);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, openSocket);
    curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, markSocket);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, checkProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &intake);
    const CURLcode result = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    if (result != CURLE_OK) return {};
    return std::move(intake.body);
}

CurlHttpClient::CurlHttpClient(Poster poster, std::string caFile)
    : poster_(std::move(poster)), caFile_(std::move(caFile)) {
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
        std::string body = curlGet(address, timeoutMs, &stopping_, caFile_);
        if (!stopping_) poster_([done = std::move(done), body = std::move(body)]() mutable { done(std::move(body)); });
        request.finished = true;
    });
}

}  // namespace tarnwick
