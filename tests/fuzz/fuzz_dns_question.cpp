// A DNS message as any program may send it to port 53: the question reader
// and the answer to a blocked question.
//
// A message read without fault names hosts as the rules see them, and the
// same names in a request's Host line come out unchanged; the answer built
// for it reads back as an empty answer to exactly the questions asked, and
// goes back to the asker in a datagram that reads back whole.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "filter/http_request.h"
#include "fuzz_check.h"
#include "platform/packet/client_hello.h"
#include "platform/packet/dns_answer.h"
#include "platform/packet/dns_query.h"
#include "platform/packet/packet_headers.h"

using namespace tarnwick;

namespace {

void checkHost(std::string_view host) {
    if (host.empty()) return;
    FUZZ_CHECK(host.size() <= 253);
    FUZZ_CHECK(host.front() != '.' && host.back() != '.');
    FUZZ_CHECK(host.find("..") == std::string_view::npos);
    for (char c : host) {
        const auto b = static_cast<unsigned char>(c);
        FUZZ_CHECK(!(b >= 'A' && b <= 'Z'));
        FUZZ_CHECK(b >= 0x80 || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' || b == '_' || b == '.');
    }
    // The lists see the same host in a request for it.
    FUZZ_CHECK(extractHost(tlsRequestText(host)) == host);
}

UdpDatagram askedOver(int family) {
    UdpDatagram datagram;
    datagram.flow.family = static_cast<std::uint8_t>(family);
    datagram.flow.protocol = FlowKey::Udp;
    datagram.flow.local = {10, 0, 0, 7};
    datagram.flow.remote = {10, 0, 0, 53};
    datagram.flow.localPort = 40000;
    datagram.flow.remotePort = 53;
    return datagram;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string message(reinterpret_cast<const char*>(data), size);  // its own buffer, for ASan
    const DnsMessage any = readDnsMessage(message);
    const DnsMessage query = readDnsQuery(message);
    if (query.fault != DnsFault::None) {
        FUZZ_CHECK(buildBlockedDnsAnswer(query).empty());
        return 0;
    }
    // A query reads the same as any other message.
    FUZZ_CHECK(any.fault == DnsFault::None && any.questions == query.questions && any.hasOpt == query.hasOpt);
    FUZZ_CHECK(!query.questions.empty() && query.questions.size() <= MaxDnsQuestions);
    FUZZ_CHECK(message.compare(DnsHeaderBytes, query.questionSection.size(), query.questionSection) == 0);
    for (const DnsQuestion& question : query.questions) checkHost(question.host);

    const std::string answer = buildBlockedDnsAnswer(query);
    const DnsMessage read = readDnsMessage(answer);
    FUZZ_CHECK(read.fault == DnsFault::None);
    FUZZ_CHECK(read.id == query.id);
    const std::uint16_t copied =
        query.flags & (DnsFlagOpcodeMask | DnsFlagRecursionDesired | DnsFlagCheckingDisabled);
    FUZZ_CHECK(read.flags == (DnsFlagResponse | DnsFlagRecursionAvailable | copied));
    FUZZ_CHECK(read.questions == query.questions);
    FUZZ_CHECK(read.questionSection == query.questionSection);
    FUZZ_CHECK(read.answerCount == 0 && read.authorityCount == 1);
    FUZZ_CHECK(read.additionalCount == (query.hasOpt ? 1 : 0) && read.hasOpt == query.hasOpt);
    if (query.hasOpt) FUZZ_CHECK(read.optFlags == (query.optFlags & DnsOptDnssecOk));

    for (int family : {4, 6}) {
        const UdpDatagram asked = askedOver(family);
        const std::string packet = buildDatagramToSender(asked, answer);
        const auto back = parseUdpDatagram(packet);
        FUZZ_CHECK(back && back->payload == answer && !back->cutShort());
        FUZZ_CHECK(back->flow.local == asked.flow.remote && back->flow.remote == asked.flow.local);
        FUZZ_CHECK(back->flow.localPort == 53 && back->flow.remotePort == 40000);
    }
    return 0;
}
