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
        TextCase{"HostLineAtTextStart", "Host: a.example\r\n", "a.example"},
        TextCase{"NoBlankAfterColon", "GET / HTTP/1.1\r\nHost:example.com\r\n\r\n", "example.com"},
        TextCase{"BlanksAroundValueDropped", "Host: \t a.example \t\r\n", "a.example"},
        TextCase{"EmptyValue", "Host: \r\n", ""},
        TextCase{"BlanksOnly", "Host: \t \r\n", ""},
        TextCase{"NoLineEnd", "GET / HTTP/1.1\r\nHost: a.example", ""},
        // Only a line whose name is "host" counts; a name that merely ends
        // in it, or "host" elsewhere in a line, does not.
        TextCase{"ForwardedHostIsNotTheHost", "X-Forwarded-Host: a.example\r\nHost: b.example\r\n", "b.example"},
        TextCase{"OnlyForwardedHost", "GET / HTTP/1.1\r\nX-Forwarded-Host: a.example\r\n\r\n", ""},
        TextCase{"LongerNameStartingWithHost", "Hostname: a.example\r\nHost: b.example\r\n", "b.example"},
        TextCase{"BlankBeforeColon", "Host : a.example\r\n", ""},
        TextCase{"HostInsideALine", "X-Note: host: a.example\r\n", ""},
        TextCase{"SecondHostHeaderIgnored", "Host: a.example\r\nHost: b.example\r\n", "a.example"},
        TextCase{"EmptyFirstHostHeaderDecides", "Host: \r\nHost: b.example\r\n", ""},
        // A lone CR ends no line: the value runs on to the CR LF and its
        // first colon starts the port.
        TextCase{"LoneCarriageReturnEndsNoLine", "Host: a\rHost: b\r\n", "a\rhost"},
        TextCase{"NoHeader", "GET / HTTP/1.1\r\n\r\n", ""},
        TextCase{"Empty", "", ""}),
    caseName);

// The host as the lists see it: no port, one trailing dot of a fully
// qualified name dropped.
INSTANTIATE_TEST_SUITE_P(
    PortAndTrailingDot, Host,
    testing::Values(
        TextCase{"PortRemoved", "Host: example.com:81\r\n", "example.com"},
        TextCase{"EmptyPortRemoved", "Host: example.com:\r\n", "example.com"},
        TextCase{"OnlyAPort", "Host: :8080\r\n", ""},
        TextCase{"TrailingDotDropped", "Host: Ad.Example.NET.\r\n", "ad.example.net"},
        TextCase{"TrailingDotBeforePort", "Host: ad.example.net.:8080\r\n", "ad.example.net"},
        TextCase{"OnlyOneTrailingDotDropped", "Host: ad.example.net..\r\n", "ad.example.net."},
        TextCase{"OnlyADot", "Host: .\r\n", ""},
        TextCase{"LeadingDotKept", "Host: .example.com\r\n", ".example.com"},
        TextCase{"ServerNameText", "TLS\r\nHost: ads.example.com.\r\n\r\n", "ads.example.com"},
        TextCase{"Ipv6WithPort", "Host: [2001:db8::1]:8080\r\n", "[2001:db8::1]"},
        TextCase{"Ipv6WithoutPort", "Host: [::1]\r\n", "[::1]"},
        TextCase{"UnclosedBracketKept", "Host: [::1\r\n", "[::1"}),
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

// ---- escapes of unreserved characters

class Unreserved : public testing::TestWithParam<TextCase> {};

TEST_P(Unreserved, DecodesOnlyUnreservedEscapes) {
    EXPECT_EQ(decodeUnreserved(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Unreserved,
    testing::Values(
        TextCase{"OneLetter", "/%61dframe.gif", "/adframe.gif"},
        TextCase{"CapitalHexAndLetterLowercased", "/%41%44s/", "/ads/"},
        TextCase{"DigitAndMarks", "%30%2d%2E%5f%7E", "0-._~"},
        TextCase{"AtTheEnd", "/a%62", "/ab"},
        TextCase{"ReservedStayEncoded", "/a%2fb%3f%23%25%20%2b", "/a%2fb%3f%23%25%20%2b"},
        TextCase{"NonAsciiStaysEncoded", "/caf%c3%a9", "/caf%c3%a9"},
        TextCase{"NotDecodedTwice", "/%2561d", "/%2561d"},
        TextCase{"DecodedPercentStartsNothing", "/%%361", "/%61"},
        TextCase{"IncompleteEscapes", "/%6/%g1/%", "/%6/%g1/%"},
        TextCase{"ShortEscapeAtTheEnd", "/a%6", "/a%6"},
        TextCase{"NoEscape", "/ads/banner.gif", "/ads/banner.gif"},
        TextCase{"Empty", "", ""}),
    caseName);

}  // namespace
}  // namespace tarnwick
