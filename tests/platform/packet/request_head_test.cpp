#include "platform/packet/request_head.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick {
namespace {

using Status = RequestHeadStatus;

struct HeadCase {
    const char* label;
    std::string bytes;
    Status status;
    std::size_t length;  // Complete only
};

void PrintTo(const HeadCase& c, std::ostream* os) { *os << c.label; }

class RequestHeadReading : public ::testing::TestWithParam<HeadCase> {};

TEST_P(RequestHeadReading, TellsWhereTheHeadEnds) {
    const HeadCase& c = GetParam();
    std::string bytes = c.bytes;  // its own buffer, so ASan sees overreads
    RequestHeadInfo info = parseRequestHead(bytes);
    EXPECT_EQ(info.status, c.status);
    EXPECT_EQ(info.length, c.status == Status::Complete ? c.length : 0u);
}

const std::string Get = "GET /a HTTP/1.1\r\nHost: a.test\r\n\r\n";

INSTANTIATE_TEST_SUITE_P(
    Heads, RequestHeadReading,
    ::testing::ValuesIn(std::vector<HeadCase>{
        {"whole head", Get, Status::Complete, Get.size()},
        {"body after the head", Get + "x=1&y=2\r\n\r\n", Status::Complete, Get.size()},
        {"no header lines", "GET / HTTP/1.0\r\n\r\n", Status::Complete, 18},
        {"long method with a hyphen", "VERSION-CONTROL /r HTTP/1.1\r\n\r\n", Status::Complete, 31},
        {"bytes above 0x7f in the target", "GET /\xc3\xa4 HTTP/1.1\r\n\r\n", Status::Complete, 20},
        {"head without its blank line yet", "GET /a HTTP/1.1\r\nHost: a.test\r\n", Status::Incomplete, 0},
        {"request line only begun", "GET /adframe.gif?q=aaaa", Status::Incomplete, 0},
        {"method only", "PROPFIND", Status::Incomplete, 0},
        {"two letters", "GE", Status::Incomplete, 0},
        {"CR of the request line last", "GET /a\r", Status::Incomplete, 0},
        // Near misses: what no request line looks like.
        {"lower-case method", "get /a HTTP/1.1\r\n\r\n", Status::NotRequestHead, 0},
        {"two-letter method", "GO /a HTTP/1.1\r\n\r\n", Status::NotRequestHead, 0},
        {"hyphen among the first three", "M-SEARCH * HTTP/1.1\r\n\r\n", Status::NotRequestHead, 0},
        {"leading blank line", "\r\nGET /a HTTP/1.1\r\n\r\n", Status::NotRequestHead, 0},
        {"method longer than 24 bytes", std::string(25, 'A') + " /", Status::NotRequestHead, 0},
        {"method of 24 bytes", std::string(24, 'A') + " / HTTP/1.1\r\n\r\n", Status::Complete, 39},
        {"control byte in the target", "GET /a\x01 HTTP/1.1\r\n\r\n", Status::NotRequestHead, 0},
        {"tab in the target", "GET /a\tb HTTP/1.1\r\n\r\n", Status::NotRequestHead, 0},
        {"line ended by LF alone", "GET /a HTTP/1.0\n\n", Status::NotRequestHead, 0},
        {"CR not followed by LF", "GET /a\rX", Status::NotRequestHead, 0},
        {"server's answer", "HTTP/1.1 200 OK\r\n\r\n", Status::NotRequestHead, 0},
        {"TLS record", "\x16\x03\x01\x02\x00\x01", Status::NotRequestHead, 0},
    }));

}  // namespace
}  // namespace tarnwick
