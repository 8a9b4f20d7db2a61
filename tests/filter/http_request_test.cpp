#include "filter/http_request.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick {
namespace {

struct TextCase {
    const char* name;
    std::string input;
    std::string expected;
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

std::string caseName(const testing::TestParamInfo<TextCase>& info) { return info.param.name; }

const std::string kFullRequest = "GET /Ads/Banner.GIF?id=7 HTTP/1.1\r\nHost: Img.Example.COM\r\n\r\n";

// ---- request path

class RequestPath : public testing::TestWithParam<TextCase> {};

TEST_P(RequestPath, Extracts) {
    EXPECT_EQ(extractRequestPath(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RequestPath,
    testing::Values(
        TextCase{"TargetLowercasedWithQuery", kFullRequest, "/ads/banner.gif?id=7"},
        TextCase{"RootOnly", "GET / HTTP/1.1\r\n\r\n", "/"},
        TextCase{"LowercaseRequestLine", "get /x http/1.1\r\nHost: a\r\n\r\n", ""},
        TextCase{"PostHasNoPath", "POST /form HTTP/1.1\r\nHost: a\r\n\r\nx=1", ""},
        // "GET /" elsewhere in the packet: the text before the first " HTTP" counts.
        TextCase{"PostWithGetInBody", "POST /form HTTP/1.1\r\nHost: a\r\n\r\nq=GET /y", "post /form"},
        TextCase{"FirstHttpBeforeGet", "X-A: B HTTP\r\nGET /a HTTP/1.1\r\n", "x-a: b"},
        TextCase{"NoHttpMarker", "GET /x\r\nHost: a\r\n\r\n", ""},
        TextCase{"HttpMarkerAtStart", " HTTP GET /x", ""},
        TextCase{"OnlyFirstGetRemoved", "GET /a/GET b HTTP/1.1\r\n", "/a/get b"},
        TextCase{"AbsoluteForm", "GET http://a.example/x HTTP/1.1\r\n", ""},
        TextCase{"OnlyAsciiLettersFold", "GET /\xC3\x80Z\xC4\xE3 HTTP/1.1\r\n", "/\xC3\x80z\xC4\xE3"},
        TextCase{"Empty", "", ""}),
    caseName);

// ---- host

class Host : public testing::TestWithParam<TextCase> {};

TEST_P(Host, Extracts) { EXPECT_EQ(extractHost(GetParam().input), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Cases, Host,
    testing::Values(
        TextCase{"Lowercased", kFullRequest, "img.example.com"},
        TextCase{"UppercaseHeaderName", "GET / HTTP/1.1\r\nHOST: A.Example\r\n\r\n", "a.example"},
        TextCase{"LowercaseRequestLineStillHasHost", "get /x http/1.1\r\nhost: a.example\r\n", "a.example"},
        TextCase{"PortKept", "Host: example.com:81\r\n", "example.com:81"},
        TextCase{"BlanksKept", "Host:  a.example \r\n", " a.example "},
        TextCase{"NoBlankAfterColon", "Host:example.com\r\n", ""},
        TextCase{"EmptyValue", "Host: \r\n", ""},
        TextCase{"NoLineEnd", "GET / HTTP/1.1\r\nHost: a.example", ""},
        TextCase{"ForwardedHostFirst", "X-Forwarded-Host: a.example\r\nHost: b.example\r\n", "a.example"},
        TextCase{"SecondMarkerEndsSegment", "host: a.examplehost: b\r\n", ""},
        TextCase{"LoneCarriageReturnBeforeNextHeader", "Host: a\rHost: b\r\n", ""},
        TextCase{"SecondHostHeaderIgnored", "Host: a.example\r\nHost: b.example\r\n", "a.example"},
        TextCase{"NoHeader", "GET / HTTP/1.1\r\n\r\n", ""},
        TextCase{"Empty", "", ""}),
    caseName);

// ---- wildcard form

class Wildcard : public testing::TestWithParam<TextCase> {};

TEST_P(Wildcard, DropsFirstLabel) { EXPECT_EQ(wildcardHost(GetParam().input), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Cases, Wildcard,
    testing::Values(TextCase{"ThreeLabels", "img.example.com", "*.example.com"},
                    TextCase{"FourLabels", "a.b.example.com", "*.b.example.com"},
                    TextCase{"TwoLabels", "example.com", "*.com"},
                    TextCase{"NoDot", "intranet", "*.intranet"},
                    TextCase{"WithPort", "example.com:81", "*.com:81"},
                    TextCase{"TrailingDot", "example.", "*."},
                    TextCase{"LeadingDot", ".example.com", "*.example.com"},
                    TextCase{"Empty", "", "*."}),
    caseName);

}  // namespace
}  // namespace tarnwick
