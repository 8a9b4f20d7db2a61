#include "platform/packet/tcp_reset.h"

namespace tarnwick {

namespace {

constexpr std::uint8_t TcpProtocol = 6;
constexpr std::uint8_t HopLimit = 64;
constexpr std::size_t TcpHeaderBytes = 20;

void put16(std::string& out, std::size_t at, std::uint16_t v) {
    out[at] = static_cast<char>(v >> 8);
    out[at + 1] = static_cast<char>(v & 0xff);
}

void put32(std::string& out, std::size_t at, std::uint32_t v) {
    put16(out, at, static_cast<std::uint16_t>(v >> 16));
    put16(out, at + 2, static_cast<std::uint16_t>(v));
}

std::uint32_t sum16(std::string_view bytes, std::uint32_t sum) {
    std::size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2)
        sum += (static_cast<std::uint8_t>(bytes[i]) << 8) | static_cast<std::uint8_t>(bytes[i + 1]);
    if (i < bytes.size()) sum += static_cast<std::uint8_t>(bytes[i]) << 8;
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return sum;
}

std::string_view addressBytes(const std::array<std::uint8_t, 16>& address, std::size_t n) {
    return std::string_view(reinterpret_cast<const char*>(address.data()), n);
}

}  // namespace

std::uint16_t internetChecksum(std::string_view bytes, std::uint32_t partialSum) {
    return static_cast<std::uint16_t>(~sum16(bytes, partialSum) & 0xffff);
}

std::string buildResetToSender(const TcpSegment& segment) {
    const FlowKey& flow = segment.flow;
    const bool v6 = flow.family == 6;
    const std::size_t addressBytesEach = v6 ? 16 : 4;
    const std::size_t ipBytes = v6 ? 40 : 20;

    // The segment's length in sequence space: its payload, and one for each
    // of SYN and FIN.
    std::uint32_t length = static_cast<std::uint32_t>(segment.payloadLength);
    if (segment.flags & TcpSyn) ++length;
    if (segment.flags & TcpFin) ++length;

    std::string tcp(TcpHeaderBytes, '\0');
    put16(tcp, 0, flow.remotePort);
    put16(tcp, 2, flow.localPort);
    put32(tcp, 4, (segment.flags & TcpAck) ? segment.acknowledgement : 0);
    put32(tcp, 8, segment.sequence + length);
    tcp[12] = static_cast<char>((TcpHeaderBytes / 4) << 4);
    tcp[13] = static_cast<char>(TcpRst | TcpAck);

    // The pseudo-header: addresses, protocol and TCP length.
    std::uint32_t sum = 0;
    sum = sum16(addressBytes(flow.remote, addressBytesEach), sum);
    sum = sum16(addressBytes(flow.local, addressBytesEach), sum);
    sum += TcpProtocol;
    sum += static_cast<std::uint32_t>(TcpHeaderBytes);
    put16(tcp, 16, internetChecksum(tcp, sum));

    std::string ip(ipBytes, '\0');
    if (v6) {
        ip[0] = 0x60;
        put16(ip, 4, static_cast<std::uint16_t>(TcpHeaderBytes));
        ip[6] = static_cast<char>(TcpProtocol);
        ip[7] = static_cast<char>(HopLimit);
        ip.replace(8, 16, addressBytes(flow.remote, 16));
        ip.replace(24, 16, addressBytes(flow.local, 16));
    } else {
        ip[0] = 0x45;
        put16(ip, 2, static_cast<std::uint16_t>(ipBytes + TcpHeaderBytes));
        put16(ip, 6, 0x4000);  // don't fragment
        ip[8] = static_cast<char>(HopLimit);
        ip[9] = static_cast<char>(TcpProtocol);
        ip.replace(12, 4, addressBytes(flow.remote, 4));
        ip.replace(16, 4, addressBytes(flow.local, 4));
        put16(ip, 10, internetChecksum(ip));
    }
    return ip + tcp;
}

}  // namespace tarnwick
