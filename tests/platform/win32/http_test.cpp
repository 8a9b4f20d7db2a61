// The update fetch through WinHTTP: answered once, on the GUI thread, with
// the body or nothing; at most 64 KB; within the time the program keeps
// itself. The server runs in this process on a loopback address, only
// inside the private network namespace that the test run makes
// (scripts/in-private-network.sh): elsewhere these tests are skipped.

#include <gtest/gtest.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/win32/win32_os_services.h"
#include "platform/win32/winhttp_client.h"
#include "win32_test_support.h"

namespace tarnwick {
namespace {

using testing::PostedQueue;

// An HTTP server on 127.0.0.1: `answer` gives the bytes to send for a
// request path; no value keeps the connection open without a word.
class LocalServer {
public:
    using Answer = std::function<std::optional<std::string>(const std::string& path)>;

    explicit LocalServer(Answer answer) : answer_(std::move(answer)) {
        WSADATA data;
        ::WSAStartup(MAKEWORD(2, 2), &data);
        listener_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 16);
        int length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~LocalServer() {
        ::closesocket(listener_);
        thread_.join();
        for (SOCKET held : held_) ::closesocket(held);
        ::WSACleanup();
    }
    std::string site() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<std::string> paths() {
        std::lock_guard<std::mutex> lock(mutex_);
        return paths_;
    }

private:
    void serve() {
        for (;;) {
            const SOCKET client = ::accept(listener_, nullptr, nullptr);
            if (client == INVALID_SOCKET) return;
            std::string request;
            char buffer[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const int got = ::recv(client, buffer, sizeof buffer, 0);
                if (got <= 0) break;
                request.append(buffer, got);
            }
            const std::size_t start = request.find(' ') + 1;
            const std::string path = request.substr(start, request.find(' ', start) - start);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                paths_.push_back(path);
            }
            const std::optional<std::string> reply = answer_(path);
            if (!reply) {
                held_.push_back(client);
                continue;
            }
            std::size_t sent = 0;
            while (sent < reply->size()) {
                const int n = ::send(client, reply->data() + sent, static_cast<int>(reply->size() - sent), 0);
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
            }
            ::shutdown(client, SD_SEND);
            ::closesocket(client);
        }
    }

    Answer answer_;
    SOCKET listener_ = INVALID_SOCKET;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> paths_;
    std::vector<SOCKET> held_;
};

std::string response(const std::string& status, const std::string& body, const std::string& headers = "") {
    return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n" + headers + "\r\n" + body;
}

class HttpTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* isolated = std::getenv("TARNWICK_PRIVATE_NETWORK");
        if (!isolated || std::string(isolated) != "1")
            GTEST_SKIP() << "runs only in a private network namespace (scripts/in-private-network.sh)";
    }

    // Fetches with a fresh client; the answers as the GUI thread got them,
    // every one: the client is gone before the last are read, and once it
    // is gone nothing more can come.
    std::vector<std::string> fetch(const std::string& address, int timeoutMs = 10000) {
        PostedQueue gui;
        std::vector<std::string> answers;
        {
            WinHttpClient client(gui.poster());
            client.get(address, timeoutMs, [&answers](std::string body) { answers.push_back(std::move(body)); });
            EXPECT_TRUE(gui.runUntil([&] { return !answers.empty(); }));
        }
        gui.runPosted();
        return answers;
    }
};

struct AnswerCase {
    const char* name;
    std::string reply;
    std::string body;  // what the program gets; empty for a failure
};

class HttpAnswer : public HttpTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(HttpAnswer, GivesTheBodyOfAGoodAnswerAndNothingOtherwise) {
    const AnswerCase& c = GetParam();
    LocalServer server([&c](const std::string&) { return c.reply; });
    EXPECT_EQ(fetch(server.site() + "/UploadFiles/Soft/614.txt"), std::vector<std::string>{c.body});
    EXPECT_EQ(server.paths(), std::vector<std::string>{"/UploadFiles/Soft/614.txt"});
}

const std::string Notice = "2099-01-01@@\xD0\xC2\xCA\xFD\xBE\xDD\r\nline two@@x";  // 新数据 in GBK

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpAnswer,
    ::testing::Values(AnswerCase{"Ok", response("200 OK", Notice), Notice},
                      AnswerCase{"NoLength", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nabc", "abc"},
                      AnswerCase{"Chunked",
                                 "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                                 "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
                                 "abcde"},
                      AnswerCase{"EmptyBody", response("200 OK", ""), ""},
                      AnswerCase{"NotFound", response("404 Not Found", "missing"), ""},
                      AnswerCase{"ServerError", response("500 Internal Server Error", "oops"), ""},
                      AnswerCase{"ExactlyTheLimit", response("200 OK", std::string(64 * 1024, 'a')),
                                 std::string(64 * 1024, 'a')},
                      AnswerCase{"OneByteOverTheLimit", response("200 OK", std::string(64 * 1024 + 1, 'a')), ""},
                      AnswerCase{"FarOverTheLimitWithoutLength",
                                 "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(2 * 1024 * 1024, 'b'),
                                 ""},
                      AnswerCase{"LongHeadersUnderTheLimit",
                                 "HTTP/1.1 200 OK\r\nX-Filler: " + std::string(60 * 1024, 'h') +
                                     "\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok",
                                 "ok"},
                      AnswerCase{"NotHttp", "hello\r\n\r\n", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HttpTest, FollowsARedirectOnTheSameServer) {
    LocalServer server([](const std::string& path) -> std::optional<std::string> {
        if (path == "/old") return response("302 Found", "", "Location: /new\r\n");
        return response("200 OK", "moved here");
    });
    EXPECT_EQ(fetch(server.site() + "/old"), std::vector<std::string>{"moved here"});
    EXPECT_EQ(server.paths(), (std::vector<std::string>{"/old", "/new"}));
}

TEST_F(HttpTest, AnAddressNobodyListensOnAnswersEmpty) {
    std::string site;
    {
        LocalServer gone([](const std::string&) { return std::string(); });
        site = gone.site();
    }
    EXPECT_EQ(fetch(site + "/x"), std::vector<std::string>{""});
}

TEST_F(HttpTest, OtherSchemesAndBadAddressesAnswerEmptyWithoutAnyRequest) {
    for (const char* address : {"ftp://127.0.0.1/x", "file:///C:/windows/win.ini", "127.0.0.1/x", "", "http://"}) {
        SCOPED_TRACE(address);
        EXPECT_EQ(fetch(address), std::vector<std::string>{""});
    }
}

// A server that accepts and never answers: the client's own limit ends the
// wait, the answer is empty and comes once.
TEST_F(HttpTest, ASilentServerGivesAnEmptyAnswerWhenTheTimeIsUp) {
    LocalServer silent([](const std::string&) { return std::nullopt; });
    PostedQueue gui;
    std::vector<std::string> answers;
    {
        WinHttpClient client(gui.poster());
        client.get(silent.site() + "/x", 800, [&answers](std::string body) { answers.push_back(std::move(body)); });
        EXPECT_EQ(client.pendingCount(), 1u);
        ASSERT_TRUE(gui.runUntil([&] { return !answers.empty(); }, 20000));
        EXPECT_EQ(answers, std::vector<std::string>{""});
        EXPECT_EQ(client.pendingCount(), 0u);
    }
    // Gone: whatever it had posted is in the queue.
    gui.runPosted();
    EXPECT_EQ(answers.size(), 1u);
}

TEST_F(HttpTest, DestroyingTheClientAbandonsAPendingRequestWithoutAnAnswer) {
    LocalServer silent([](const std::string&) { return std::nullopt; });
    PostedQueue gui;
    int answers = 0;
    {
        WinHttpClient client(gui.poster());
        client.get(silent.site() + "/x", 60000, [&answers](std::string) { ++answers; });
        // Under way: the server has the request.
        const ULONGLONG end = ::GetTickCount64() + 20000;
        while (silent.paths().empty() && ::GetTickCount64() < end) ::Sleep(10);
        ASSERT_EQ(silent.paths(), std::vector<std::string>{"/x"});
    }
    gui.runPosted();
    EXPECT_EQ(answers, 0);
    EXPECT_EQ(gui.postedCount(), 0);
}

TEST_F(HttpTest, SeveralRequestsEachGetTheirOwnAnswer) {
    LocalServer server([](const std::string& path) { return response("200 OK", "for " + path); });
    PostedQueue gui;
    std::vector<std::string> answers;
    WinHttpClient client(gui.poster());
    for (const char* path : {"/a", "/b", "/c"})
        client.get(server.site() + path, 10000, [&answers](std::string body) { answers.push_back(body); });
    ASSERT_TRUE(gui.runUntil([&] { return answers.size() == 3; }));
    std::sort(answers.begin(), answers.end());
    EXPECT_EQ(answers, (std::vector<std::string>{"for /a", "for /b", "for /c"}));
}

// The services give the update text as the program's text: the ANSI code
// page (GBK here) becomes UTF-8.
TEST_F(HttpTest, TheServicesGiveTheAnswerAsUtf8) {
    LocalServer server([](const std::string&) { return response("200 OK", Notice); });
    PostedQueue gui;
    Win32OsServicesOptions options;
    options.postToGuiThread = gui.poster();
    Win32OsServices os(options);
    std::vector<std::string> answers;
    os.httpGet(server.site() + "/UploadFiles/Soft/614.txt", 10000,
               [&answers](std::string body) { answers.push_back(std::move(body)); });
    ASSERT_TRUE(gui.runUntil([&] { return !answers.empty(); }));
    EXPECT_EQ(answers, std::vector<std::string>{"2099-01-01@@\xE6\x96\xB0\xE6\x95\xB0\xE6\x8D\xAE\r\nline two@@x"});
}

}  // namespace
}  // namespace tarnwick
