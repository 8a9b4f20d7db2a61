#include "platform/packet/dns_answer.h"

#include "platform/packet/tcp_reset.h"

namespace tarnwick {

namespace {

using namespace std::string_view_literals;

constexpr std::uint8_t UdpProtocol = FlowKey::Udp;
constexpr std::uint8_t HopLimit = 64;
constexpr std::size_t UdpHeaderBytes = 8;

// The SOA record's data. The serial and the timers that only secondary
// servers copying a zone read are ordinary values, so that tools checking
// the record find nothing odd; MINIMUM is the time a resolver keeps the
// empty answer.
constexpr std::string_view SoaPrimaryName = "\x08tarnwick\x07invalid\x00"sv;
constexpr std::string_view SoaMailbox = "\x07" "blocked\x08tarnwick\x07invalid\x00"sv;
constexpr std::uint32_t SoaSerial = 1;
constexpr std::uint32_t SoaRefresh = 3600;
constexpr std::uint32_t SoaRetry = 600;
constexpr std::uint32_t SoaExpire = 86400;

// A pointer to the first question's name, which begins right after the
// header in the query and in the answer alike.
constexpr std::uint16_t FirstQuestionPointer = 0xc000 | DnsHeaderBytes;

void append16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v & 0xff));
}

void append32(std::string& out, std::uint32_t v) {
    append16(out, static_cast<std::uint16_t>(v >> 16));
    append16(out, static_cast<std::uint16_t>(v));
}

void put16(std::string& out, std::size_t at, std::uint16_t v) {
    out[at] = static_cast<char>(v >> 8);
    out[at + 1] = static_cast<char>(v & 0xff);
}

std::string_view addressBytes(const std::array<std::uint8_t, 16>& address, std::size_t n) {
    return std::string_view(reinterpret_cast<const char*>(address.data()), n);
}

}  // namespace

std::string buildBlockedDnsAnswer(const DnsMessage& query) {
    if (query.fault != DnsFault::None || query.questions.empty() || (query.flags & DnsFlagResponse) ||
        query.opcode() != 0)
        return {};

    std::string out;
    out.reserve(DnsHeaderBytes + query.questionSection.size() + 64 + SoaPrimaryName.size() + SoaMailbox.size());
    append16(out, query.id);
    const std::uint16_t copied =
        query.flags & (DnsFlagOpcodeMask | DnsFlagRecursionDesired | DnsFlagCheckingDisabled);
    append16(out, static_cast<std::uint16_t>(DnsFlagResponse | copied | DnsFlagRecursionAvailable));
    append16(out, static_cast<std::uint16_t>(query.questions.size()));
    append16(out, 0);                     // answers
    append16(out, 1);                     // authority: the SOA record
    append16(out, query.hasOpt ? 1 : 0);  // additional: the OPT record
    out.append(query.questionSection);

    const std::uint16_t askedClass = query.questions.front().dnsClass;
    append16(out, FirstQuestionPointer);
    append16(out, DnsTypeSoa);
    append16(out, askedClass == DnsClassAny ? DnsClassIn : askedClass);
    append32(out, BlockedAnswerTtl);
    append16(out, static_cast<std::uint16_t>(SoaPrimaryName.size() + SoaMailbox.size() + 20));
    out.append(SoaPrimaryName);
    out.append(SoaMailbox);
    append32(out, SoaSerial);
    append32(out, SoaRefresh);
    append32(out, SoaRetry);
    append32(out, SoaExpire);
    append32(out, BlockedAnswerTtl);  // MINIMUM: how long the empty answer is kept

    if (query.hasOpt) {
        out.push_back('\0');  // the root
        append16(out, DnsTypeOpt);
        append16(out, BlockedAnswerUdpPayload);
        out.push_back('\0');  // extended RCODE
        out.push_back('\0');  // version
        append16(out, query.optFlags & DnsOptDnssecOk);
        append16(out, 0);  // no options
    }
    return out;
}

std::string buildDatagramToSender(const UdpDatagram& datagram, std::string_view payload) {
    const FlowKey& flow = datagram.flow;
    const bool v6 = flow.family == 6;
    const std::size_t addressBytesEach = v6 ? 16 : 4;
    const std::size_t ipBytes = v6 ? 40 : 20;
    const std::size_t udpBytes = UdpHeaderBytes + payload.size();
    // The UDP length field, and for IPv4 the total length, have 16 bits.
    if (udpBytes + (v6 ? 0 : ipBytes) > 0xffff) return {};

    std::string udp(UdpHeaderBytes, '\0');
    put16(udp, 0, flow.remotePort);
    put16(udp, 2, flow.localPort);
    put16(udp, 4, static_cast<std::uint16_t>(udpBytes));
    udp.append(payload);

    // The pseudo-header: addresses, protocol and UDP length.
    std::uint32_t sum = static_cast<std::uint16_t>(~internetChecksum(addressBytes(flow.remote, addressBytesEach)));
    sum += static_cast<std::uint16_t>(~internetChecksum(addressBytes(flow.local, addressBytesEach)));
    sum += UdpProtocol;
    sum += static_cast<std::uint32_t>(udpBytes);
    std::uint16_t checksum = internetChecksum(udp, sum);
    // Zero means "no checksum" in UDP; a sum that comes out as zero is sent
    // as its other form.
    if (checksum == 0) checksum = 0xffff;
    put16(udp, 6, checksum);

    std::string ip(ipBytes, '\0');
    if (v6) {
        ip[0] = 0x60;
        put16(ip, 4, static_cast<std::uint16_t>(udpBytes));
        ip[6] = static_cast<char>(UdpProtocol);
        ip[7] = static_cast<char>(HopLimit);
        ip.replace(8, 16, addressBytes(flow.remote, 16));
        ip.replace(24, 16, addressBytes(flow.local, 16));
    } else {
        ip[0] = 0x45;
        put16(ip, 2, static_cast<std::uint16_t>(ipBytes + udpBytes));
        put16(ip, 6, 0x4000);  // don't fragment
        ip[8] = static_cast<char>(HopLimit);
        ip[9] = static_cast<char>(UdpProtocol);
        ip.replace(12, 4, addressBytes(flow.remote, 4));
        ip.replace(16, 4, addressBytes(flow.local, 4));
        put16(ip, 10, internetChecksum(ip));
    }
    return ip + udp;
}

}  // namespace tarnwick
