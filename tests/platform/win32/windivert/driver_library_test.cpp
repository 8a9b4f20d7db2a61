// Against the real driver library (WinDivert.dll beside this test): its
// helpers work under Wine without the driver. The shipped provider file's
// filter compiles and diverts exactly what it should; the filter that
// follows one connection matches that connection only; the reset the
// component builds has the checksums the library computes.

#include <gtest/gtest.h>

#include <cstdlib>

#include "../win32_test_support.h"
#include "platform/packet/tcp_reset.h"
#include "platform/win32/win32_files.h"
#include "platform/win32/win32_processes.h"
#include "platform/win32/windivert/connection_filter.h"
#include "platform/win32/windivert/provider_filter.h"
#include "platform/win32/windivert/windivert_api.h"
#include "../../packet/test_packets.h"

namespace tarnwick {
namespace {

using namespace tarnwick::test;

// The library as the component loads it: from the folder of the program.
const DriverLibrary& library() {
    const DriverLibrary* loaded = loadDriverLibrary(testing::folderOf(ownExecutablePath()));
    if (!loaded) std::abort();
    return *loaded;
}

std::string shippedFilter() {
    return filterFromProviderText(Win32Files().readWholeFile(TARNWICK_PROVIDER_FILE));
}

WINDIVERT_ADDRESS addressOf(const std::string& packet, bool outbound, bool loopback = false) {
    WINDIVERT_ADDRESS address{};
    address.Layer = WINDIVERT_LAYER_NETWORK;
    address.Event = WINDIVERT_EVENT_NETWORK_PACKET;
    address.Outbound = outbound ? 1 : 0;
    address.Loopback = loopback ? 1 : 0;
    address.IPv6 = (static_cast<std::uint8_t>(packet[0]) >> 4) == 6 ? 1 : 0;
    address.IPChecksum = address.TCPChecksum = address.UDPChecksum = 1;
    return address;
}

bool matches(const std::string& filter, const std::string& packet, bool outbound = true, bool loopback = false) {
    const WINDIVERT_ADDRESS address = addressOf(packet, outbound, loopback);
    SetLastError(0);
    const BOOL matched = WinDivertHelperEvalFilter(filter.c_str(), packet.data(), static_cast<UINT>(packet.size()),
                                                   &address);
    // FALSE stands for "no match" and for "could not be evaluated"; the
    // error tells them apart (a match may leave an error of no meaning).
    if (!matched) EXPECT_EQ(GetLastError(), 0u) << "the filter could not be evaluated";
    return matched != FALSE;
}

TEST(ShippedProviderFile, ItsFilterCompilesWithTheNotesLeftOut) {
    const std::string filter = shippedFilter();
    ASSERT_FALSE(filter.empty());
    EXPECT_EQ(filter.find('#'), std::string::npos);
    EXPECT_EQ(filter.find('\n'), std::string::npos) << "one line, as the driver is opened with it";
    const FilterCheck check = checkFilter(library(), filter);
    EXPECT_TRUE(check.compiles) << check.error << " at " << check.position;
}

struct DiversionCase {
    const char* label;
    std::string packet;
    bool outbound;
    bool loopback;
    bool diverted;
};

class ShippedFilter : public ::testing::TestWithParam<DiversionCase> {};

TEST_P(ShippedFilter, DivertsWhatCanBeginARequestAndNothingElse) {
    const DiversionCase& c = GetParam();
    EXPECT_EQ(matches(shippedFilter(), c.packet, c.outbound, c.loopback), c.diverted);
}

std::string serverHello() {
    // A TLS handshake record holding a ServerHello (type 2), as a server on
    // this machine sends it.
    std::string body = u16(0x0303) + std::string(32, 's') + u8(0) + u16(0x1301) + u8(0) + u16(0);
    return tlsRecord(u8(2) + u24(static_cast<unsigned>(body.size())) + body);
}

INSTANTIATE_TEST_SUITE_P(
    Packets, ShippedFilter,
    ::testing::Values(
        DiversionCase{"get_v4", tcpPacket(v4(50000), 1, getHead("a.test")), true, false, true},
        DiversionCase{"get_v6", tcpPacket(v6(50000), 1, getHead("a.test")), true, false, true},
        DiversionCase{"get_loopback", tcpPacket(v4(50000, 8080), 1, getHead("a.test")), true, true, true},
        DiversionCase{"propfind_to_8080", tcpPacket(v4(50000, 8080), 1, "PROPFIND /d HTTP/1.1\r\n"), true, false, true},
        DiversionCase{"post_first_bytes_to_8080", tcpPacket(v4(50000, 8080), 1, "POST"), true, false, true},
        DiversionCase{"client_hello_v4", tcpPacket(v4(50000, 443), 1, clientHello("a.test")), true, false, true},
        DiversionCase{"client_hello_v6_to_8443", tcpPacket(v6(50000, 8443), 1, clientHello("a.test")), true, false, true},
        // Near misses (to another port than the web ports, where every
        // segment with payload is diverted).
        DiversionCase{"get_arriving", tcpPacket(v4(80, 50000), 1, getHead("a.test")), false, false, false},
        DiversionCase{"lowercase_method", tcpPacket(v4(50000, 8080), 1, "get / HTTP/1.1\r\n\r\n"), true, false, false},
        DiversionCase{"two_capitals", tcpPacket(v4(50000, 8080), 1, "GE"), true, false, false},
        DiversionCase{"capitals_then_digit", tcpPacket(v4(50000, 8080), 1, "ABC1 x"), true, false, false},
        DiversionCase{"server_answer", tcpPacket(v4(80, 50000), 1, "HTTP/1.1 200 OK\r\n\r\n"), true, false, false},
        DiversionCase{"server_hello", tcpPacket(v4(443, 50000), 1, serverHello()), true, false, false},
        DiversionCase{"tls_application_data", tcpPacket(v4(50000, 8443), 1, u8(0x17) + u16(0x0303) + u16(4) + "abcd"),
                      true, false, false},
        DiversionCase{"acknowledgement", tcpPacket(v4(50000), 1, ""), true, false, false},
        DiversionCase{"acknowledgement_to_443", tcpPacket(v4(50000, 443), 1, ""), true, false, false},
        // Every segment with payload to a web port: the second piece of a
        // split request, the rest of an upload; elsewhere, not.
        DiversionCase{"later_piece_to_80", tcpPacket(v4(50000), 1, "ost: a.test\r\n\r\n"), true, false, true},
        DiversionCase{"later_piece_to_443_v6", tcpPacket(v6(50000, 443), 1, std::string(1400, '\x5a')), true, false,
                      true},
        DiversionCase{"later_piece_to_8080", tcpPacket(v4(50000, 8080), 1, "ost: a.test\r\n\r\n"), true, false, false},
        DiversionCase{"upload_to_22", tcpPacket(v4(50000, 22), 1, std::string(1400, 'u')), true, false, false},
        DiversionCase{"answer_from_a_local_443", tcpPacket(v4(443, 50000), 1, std::string(1400, 'd')), true, false,
                      false},
        DiversionCase{"arriving_from_443", tcpPacket(v4(50000, 443), 1, std::string(1400, 'd')), false, false, false},
        // QUIC: the Initial that begins a connection, and near misses.
        DiversionCase{"quic_initial", udpPacket(v4(50000, 443), quicInitial()), true, false, true},
        DiversionCase{"quic_initial_v6", udpPacket(v6(50000, 443), quicInitial()), true, false, true},
        DiversionCase{"quic_initial_other_port", udpPacket(v4(50000, 8443), quicInitial()), true, false, false},
        DiversionCase{"quic_short_header", udpPacket(v4(50000, 443), u8(0x43) + std::string(1199, 'q')), true,
                      false, false},
        DiversionCase{"quic_unpadded", udpPacket(v4(50000, 443), quicInitial().substr(0, 1199)), true, false,
                      false},
        DiversionCase{"quic_arriving", udpPacket(v4(443, 50000), quicInitial()), false, false, false},
        // The version decides which long headers can open a connection.
        DiversionCase{"quic_v1_zero_rtt", udpPacket(v4(50000, 443), quicLongHeader(0xd3, 1)), true, false, false},
        DiversionCase{"quic_v1_handshake", udpPacket(v4(50000, 443), quicLongHeader(0xe3, 1)), true, false, false},
        DiversionCase{"quic_v2_initial", udpPacket(v4(50000, 443), quicLongHeader(0xd3, QuicVersion2)), true, false,
                      true},
        DiversionCase{"quic_v2_initial_v6", udpPacket(v6(50000, 443), quicLongHeader(0xdf, QuicVersion2)), true,
                      false, true},
        DiversionCase{"quic_v2_retry_type", udpPacket(v4(50000, 443), quicLongHeader(0xc3, QuicVersion2)), true,
                      false, false},
        DiversionCase{"quic_v2_zero_rtt", udpPacket(v4(50000, 443), quicLongHeader(0xe3, QuicVersion2)), true, false,
                      false},
        DiversionCase{"quic_v2_near_miss_version", udpPacket(v4(50000, 443), quicLongHeader(0xe3, QuicVersion2 + 1)),
                      true, false, true},
        DiversionCase{"quic_unknown_version", udpPacket(v4(50000, 443), quicLongHeader(0xc3, 0xff00001d)), true, false,
                      true},
        DiversionCase{"quic_unknown_version_other_type", udpPacket(v6(50000, 443), quicLongHeader(0xf0, 0x0a1a2a3a)),
                      true, false, true},
        DiversionCase{"quic_version_negotiation", udpPacket(v4(50000, 443), quicLongHeader(0xc3, 0)), true, false,
                      false},
        DiversionCase{"quic_unknown_version_unpadded",
                      udpPacket(v4(50000, 443), quicLongHeader(0xc3, 0x0a1a2a3a, 1199)), true, false, false},
        DiversionCase{"quic_v1_version_byte_2", udpPacket(v4(50000, 443), quicLongHeader(0xd3, 2)), true, false,
                      true}),
    [](const ::testing::TestParamInfo<DiversionCase>& info) { return std::string(info.param.label); });

struct ProviderCase {
    const char* label;
    std::string providerText;
    std::string wantFilter;
    bool compiles;
};

class ProviderFile : public ::testing::TestWithParam<ProviderCase> {};

TEST_P(ProviderFile, GivesItsFilterWithoutNotesAndCompilesOnlyAWholeOne) {
    const ProviderCase& c = GetParam();
    const std::string filter = filterFromProviderText(c.providerText);
    EXPECT_EQ(filter, c.wantFilter);
    const FilterCheck check = checkFilter(library(), filter);
    EXPECT_EQ(check.compiles, c.compiles) << check.error;
    if (!c.compiles) {
        EXPECT_FALSE(check.error.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ProviderFile,
    ::testing::Values(
        ProviderCase{"notes_and_blank_lines", "# a note\r\n\r\n  # an indented note\noutbound and\r\n  tcp\n",
                     "outbound and tcp", true},
        ProviderCase{"missing_or_empty", "", "", false},
        ProviderCase{"only_notes", "# outbound\n#tcp\n", "", false},
        ProviderCase{"cut_short", "outbound and (tcp.Payload[0] == 0x16 or\n", "outbound and (tcp.Payload[0] == 0x16 or",
                     false},
        ProviderCase{"not_the_filter_language", "-A TARNWICK -p tcp -j NFQUEUE\n", "-A TARNWICK -p tcp -j NFQUEUE",
                     false},
        // A "#" inside a line is no note: the rest of the line is filter text.
        ProviderCase{"hash_inside_a_line", "outbound # all\n", "outbound # all", false}),
    [](const ::testing::TestParamInfo<ProviderCase>& info) { return std::string(info.param.label); });

TEST(ProviderFile, ADamagedFilterTellsWhereItFails) {
    const FilterCheck check = checkFilter(library(), "outbound and tcp.Payload[0] == ");
    EXPECT_FALSE(check.compiles);
    EXPECT_FALSE(check.error.empty());
    EXPECT_GE(check.position, 13u) << "past the part that reads well";
}

struct FollowCase {
    const char* label;
    std::string packet;
    bool outbound;
    bool matched;
};

class ConnectionFilter : public ::testing::TestWithParam<FollowCase> {};

TEST_P(ConnectionFilter, MatchesThePayloadOfItsOneConnectionOnly) {
    const FollowCase& c = GetParam();
    // The followed connections: one of each family.
    const FlowKey followedV4 = parseTcpSegment(tcpPacket(v4(50000), 1, "x"))->flow;
    const FlowKey followedV6 = parseTcpSegment(tcpPacket(v6(50000), 1, "x"))->flow;
    const std::string filter =
        connectionFilter((static_cast<std::uint8_t>(c.packet[0]) >> 4) == 6 ? followedV6 : followedV4);
    const FilterCheck check = checkFilter(library(), filter);
    ASSERT_TRUE(check.compiles) << filter << ": " << check.error << " at " << check.position;
    EXPECT_EQ(matches(filter, c.packet, c.outbound), c.matched) << filter;
}

Endpoints otherRemote(Endpoints e) {
    e.remote[e.remote.size() - 1] = '\x23';
    return e;
}

Endpoints otherLocal(Endpoints e) {
    e.local[e.local.size() - 1] = '\x08';
    return e;
}

INSTANTIATE_TEST_SUITE_P(
    Packets, ConnectionFilter,
    ::testing::Values(
        FollowCase{"v4_piece", tcpPacket(v4(50000), 77, "ost: a.test\r\n\r\n"), true, true},
        FollowCase{"v6_piece", tcpPacket(v6(50000), 77, "ost: a.test\r\n\r\n"), true, true},
        FollowCase{"v4_other_local_port", tcpPacket(v4(50001), 77, "ost"), true, false},
        FollowCase{"v4_other_remote_port", tcpPacket(v4(50000, 81), 77, "ost"), true, false},
        FollowCase{"v4_other_remote_address", tcpPacket(otherRemote(v4(50000)), 77, "ost"), true, false},
        FollowCase{"v4_other_local_address", tcpPacket(otherLocal(v4(50000)), 77, "ost"), true, false},
        FollowCase{"v6_other_remote_address", tcpPacket(otherRemote(v6(50000)), 77, "ost"), true, false},
        FollowCase{"v4_acknowledgement", tcpPacket(v4(50000), 77, ""), true, false},
        FollowCase{"v4_arriving", tcpPacket(v4(50000), 77, "ost"), false, false},
        FollowCase{"v4_udp", udpPacket(v4(50000), "ost"), true, false}),
    [](const ::testing::TestParamInfo<FollowCase>& info) { return std::string(info.param.label); });

class ResetChecksums : public ::testing::TestWithParam<int> {};

TEST_P(ResetChecksums, AreTheOnesTheDriverLibraryComputesAndTheHeadersReadBack) {
    const Endpoints endpoints = GetParam() == 6 ? v6(50123, 443) : v4(50123, 443);
    const std::string blocked = tcpPacket(endpoints, 0x10203040u, clientHello("tracker.test"), 0x0a0b0c0du);
    const std::string reset = buildResetToSender(*parseTcpSegment(blocked));
    EXPECT_EQ(reset, expectedReset(endpoints, 0x0a0b0c0du,
                                   0x10203040u + static_cast<std::uint32_t>(clientHello("tracker.test").size())))
        << "the bytes the other tests expect";

    // The library's checksums over a copy whose checksums are cleared.
    std::string recomputed = reset;
    const std::size_t ipBytes = GetParam() == 6 ? 40 : 20;
    if (GetParam() == 4) recomputed[10] = recomputed[11] = '\0';
    recomputed[ipBytes + 16] = recomputed[ipBytes + 17] = '\0';
    WINDIVERT_ADDRESS address = addressOf(recomputed, false);
    ASSERT_TRUE(WinDivertHelperCalcChecksums(recomputed.data(), static_cast<UINT>(recomputed.size()), &address, 0));
    EXPECT_EQ(recomputed, reset);

    // The headers as the library reads them.
    PWINDIVERT_IPHDR ip = nullptr;
    PWINDIVERT_IPV6HDR ipv6 = nullptr;
    PWINDIVERT_TCPHDR tcp = nullptr;
    UINT8 protocol = 0;
    PVOID data = nullptr;
    UINT dataLength = 99;
    ASSERT_TRUE(WinDivertHelperParsePacket(recomputed.data(), static_cast<UINT>(recomputed.size()), &ip, &ipv6,
                                           &protocol, nullptr, nullptr, &tcp, nullptr, &data, &dataLength, nullptr,
                                           nullptr));
    ASSERT_NE(tcp, nullptr);
    EXPECT_EQ(protocol, 6);
    EXPECT_EQ(dataLength, 0u);
    if (GetParam() == 4) {
        ASSERT_NE(ip, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&ip->SrcAddr), 4), endpoints.remote);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&ip->DstAddr), 4), endpoints.local);
    } else {
        ASSERT_NE(ipv6, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(ipv6->SrcAddr), 16), endpoints.remote);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(ipv6->DstAddr), 16), endpoints.local);
    }
    EXPECT_EQ(WinDivertHelperNtohs(tcp->SrcPort), 443);
    EXPECT_EQ(WinDivertHelperNtohs(tcp->DstPort), 50123);
    EXPECT_EQ(WinDivertHelperNtohl(tcp->SeqNum), 0x0a0b0c0du) << "what the local socket expects next";
    EXPECT_EQ(WinDivertHelperNtohl(tcp->AckNum), 0x10203040u + clientHello("tracker.test").size());
    EXPECT_EQ(tcp->Rst, 1);
    EXPECT_EQ(tcp->Ack, 1);
    EXPECT_EQ(tcp->Syn, 0);
    EXPECT_EQ(tcp->Fin, 0);
}

INSTANTIATE_TEST_SUITE_P(Families, ResetChecksums, ::testing::Values(4, 6),
                         [](const ::testing::TestParamInfo<int>& info) { return "ipv" + std::to_string(info.param); });

}  // namespace
}  // namespace tarnwick
