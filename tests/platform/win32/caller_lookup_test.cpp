// The caller column on Windows against fixture socket tables, and the
// system's own tables as far as Wine fills them.

#include "platform/win32/caller_lookup.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ostream>

#include "platform/win32/win32_processes.h"
#include "../packet/test_packets.h"

namespace tarnwick {
namespace {

using namespace tarnwick::test;

// Builds a real TCP segment carrying one payload byte and takes the flow key the parser makes from
// it, so every table case is matched against a key laid out exactly as live traffic would give it;
// the parse result is dereferenced, so the endpoints must parse.
FlowKey flowOf(const Endpoints& e) { return parseTcpSegment(tcpPacket(e, 1, "x"))->flow; }
FlowKey udpFlowOf(const Endpoints& e) { return parseUdpDatagram(udpPacket(e, "x"))->flow; }

// Copies the first four bytes unchanged, with no byte-order conversion: the socket tables keep
// IPv4 addresses in network order, so the string's bytes already are the stored value.
DWORD address4(const std::string& bytes) {
    DWORD value = 0;
    std::memcpy(&value, bytes.data(), 4);  // network byte order, as the table holds it
    return value;
}

// Ports sit in the tables in network order in the low word of a DWORD; for example, 50000 (0xc350)
// is stored as the bytes c3 50, which the byte-swapped cases below depend on.
DWORD port(unsigned value) { return htons(static_cast<u_short>(value)); }

// One row's endpoints and owner, shared by the IPv4 and IPv6 builders: for table4 the addresses
// are 4-byte strings, for table6 16-byte ones.
struct Row4 {
    std::string local, remote;
    unsigned localPort, remotePort;
    DWORD pid;
};

// Lays out a buffer as the system returns it: the header up to the row array, then one row per
// entry, each marked established. A nonzero claimedRows overwrites the header count without adding
// bytes, which lets a case claim 1000 rows over a buffer that holds one.
std::vector<unsigned char> table4(const std::vector<Row4>& rows, DWORD claimedRows = 0) {
    std::vector<unsigned char> bytes(offsetof(MIB_TCPTABLE_OWNER_PID, table) + rows.size() * sizeof(MIB_TCPROW_OWNER_PID));
    auto* table = reinterpret_cast<MIB_TCPTABLE_OWNER_PID*>(bytes.data());
    table->dwNumEntries = claimedRows ? claimedRows : static_cast<DWORD>(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        MIB_TCPROW_OWNER_PID& row = table->table[i];
        row.dwState = MIB_TCP_STATE_ESTAB;
        row.dwLocalAddr = address4(rows[i].local);
        row.dwRemoteAddr = address4(rows[i].remote);
        row.dwLocalPort = port(rows[i].localPort);
        row.dwRemotePort = port(rows[i].remotePort);
        row.dwOwningPid = rows[i].pid;
    }
    return bytes;
}

// The IPv6 counterpart of table4; the count always equals the rows given, and each address is
// copied as 16 raw bytes.
std::vector<unsigned char> table6(const std::vector<Row4>& rows) {
    std::vector<unsigned char> bytes(offsetof(MIB_TCP6TABLE_OWNER_PID, table) +
                                     rows.size() * sizeof(MIB_TCP6ROW_OWNER_PID));
    auto* table = reinterpret_cast<MIB_TCP6TABLE_OWNER_PID*>(bytes.data());
    table->dwNumEntries = static_cast<DWORD>(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        MIB_TCP6ROW_OWNER_PID& row = table->table[i];
        row.dwState = MIB_TCP_STATE_ESTAB;
        std::memcpy(row.ucLocalAddr, rows[i].local.data(), 16);
        std::memcpy(row.ucRemoteAddr, rows[i].remote.data(), 16);
        row.dwLocalPort = port(rows[i].localPort);
        row.dwRemotePort = port(rows[i].remotePort);
        row.dwOwningPid = rows[i].pid;
    }
    return bytes;
}

// The IPv4-mapped IPv6 form (ten zero bytes, ff ff, then the four IPv4 bytes), which is how a
// dual-stack socket's row in the IPv6 table shows an IPv4 connection.
std::string mapped(const std::string& v4) { return std::string(10, '\0') + "\xff\xff" + v4; }

// An address distinct from the flow's ends, for rows that match every field but the remote
// address.
const std::string OtherV4("\x5d\xb8\xd8\x23", 4);

// Shared by the TCP and UDP suites; an empty vector stands for a table with no bytes at all, and a
// wantPid of 0 means no row may match.
struct TableCase {
    const char* label;
    Endpoints flow;
    std::vector<unsigned char> v4Table;
    std::vector<unsigned char> v6Table;
    DWORD wantPid;
};

class OwnerInTables : public ::testing::TestWithParam<TableCase> {};

// The IPv6 table is consulted only when the IPv4 one yields 0, so the dual-stack case can pass
// only through the mapped row in the IPv6 table.
TEST_P(OwnerInTables, IsTheRowWithBothAddressesAndBothPorts) {
    const TableCase& c = GetParam();
    const FlowKey flow = flowOf(c.flow);
    DWORD pid = ownerInTcpIpv4Table(c.v4Table, flow);
    if (pid == 0) pid = ownerInTcpIpv6Table(c.v6Table, flow);
    EXPECT_EQ(pid, c.wantPid);
}

// Each label also names the generated test. In the first case the wanted row comes third: the rows
// before it differ in remote address or local port, the row after it in remote port, so only a
// match on all four fields picks pid 4242.
INSTANTIATE_TEST_SUITE_P(
    Tables, OwnerInTables,
    ::testing::Values(
        TableCase{"v4_among_others", v4(50000),
                  table4({{LocalV4, OtherV4, 50000, 80, 11}, {LocalV4, RemoteV4, 50001, 80, 12},
                          {LocalV4, RemoteV4, 50000, 80, 4242}, {LocalV4, RemoteV4, 50000, 443, 13}}),
                  {}, 4242},
        TableCase{"v4_other_remote_address", v4(50000), table4({{LocalV4, OtherV4, 50000, 80, 11}}), {}, 0},
        TableCase{"v4_other_local_port", v4(50000), table4({{LocalV4, RemoteV4, 50002, 80, 12}}), {}, 0},
        // 50000 is 0xc350; a table read in the wrong byte order would find
        // the row of port 0x50c3 (20675).
        TableCase{"v4_port_bytes_swapped", v4(50000), table4({{LocalV4, RemoteV4, 0x50c3, 80, 14}}), {}, 0},
        TableCase{"v4_ends_swapped", v4(50000), table4({{RemoteV4, LocalV4, 80, 50000, 15}}), {}, 0},
        TableCase{"v4_in_dual_stack_socket", v4(50000), table4({}),
                  table6({{mapped(LocalV4), mapped(RemoteV4), 50000, 80, 777}}), 777},
        TableCase{"v6", v6(50000), {}, table6({{LocalV6, RemoteV6, 50001, 80, 1}, {LocalV6, RemoteV6, 50000, 80, 606}}),
                  606},
        TableCase{"v6_other_remote_port", v6(50000), {}, table6({{LocalV6, RemoteV6, 50000, 443, 1}}), 0},
        // A count beyond the rows the bytes hold: nothing is read past them.
        TableCase{"count_beyond_the_bytes", v4(50000), table4({{LocalV4, RemoteV4, 50000, 80, 99}}, 1000), {}, 0},
        TableCase{"empty", v4(50000), {}, {}, 0}),
    [](const ::testing::TestParamInfo<TableCase>& info) { return std::string(info.param.label); });

// A UDP socket's row: its local end only.
struct UdpRow {
    std::string local;
    unsigned localPort;
    DWORD pid;
};

// Like table4 but a UDP row holds only its local address and port, and no state.
std::vector<unsigned char> udpTable4(const std::vector<UdpRow>& rows, DWORD claimedRows = 0) {
    std::vector<unsigned char> bytes(offsetof(MIB_UDPTABLE_OWNER_PID, table) + rows.size() * sizeof(MIB_UDPROW_OWNER_PID));
    auto* table = reinterpret_cast<MIB_UDPTABLE_OWNER_PID*>(bytes.data());
    table->dwNumEntries = claimedRows ? claimedRows : static_cast<DWORD>(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        MIB_UDPROW_OWNER_PID& row = table->table[i];
        row.dwLocalAddr = address4(rows[i].local);
        row.dwLocalPort = port(rows[i].localPort);
        row.dwOwningPid = rows[i].pid;
    }
    return bytes;
}

std::vector<unsigned char> udpTable6(const std::vector<UdpRow>& rows, DWORD claimedRows = 0) {
    std::vector<unsigned char> bytes(offsetof(MIB_UDP6TABLE_OWNER_PID, table) +
                                     rows.size() * sizeof(MIB_UDP6ROW_OWNER_PID));
    auto* table = reinterpret_cast<MIB_UDP6TABLE_OWNER_PID*>(bytes.data());
    table->dwNumEntries = claimedRows ? claimedRows : static_cast<DWORD>(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        MIB_UDP6ROW_OWNER_PID& row = table->table[i];
        std::memcpy(row.ucLocalAddr, rows[i].local.data(), 16);
        row.dwLocalPort = port(rows[i].localPort);
        row.dwOwningPid = rows[i].pid;
    }
    return bytes;
}

// All-zero local addresses are the wildcard a socket bound to every address shows in the table.
const std::string AnyV4(4, '\0');
const std::string AnyV6(16, '\0');
const std::string NextV4("\xc0\xa8\x01\x08", 4);  // 192.168.1.8, beside LocalV4

class OwnerInUdpTables : public ::testing::TestWithParam<TableCase> {};

// A UDP row has no remote end, so a match rests on the local port and on either the flow's local
// address or the wildcard; the remote address and port play no part.
TEST_P(OwnerInUdpTables, IsTheSocketOnTheLocalPortAndAddressOrEveryAddress) {
    const TableCase& c = GetParam();
    const FlowKey flow = udpFlowOf(c.flow);
    DWORD pid = ownerInUdpIpv4Table(c.v4Table, flow);
    if (pid == 0) pid = ownerInUdpIpv6Table(c.v6Table, flow);
    EXPECT_EQ(pid, c.wantPid);
}

// The bound-before-every-address case puts the wildcard row first yet wants pid 32, so a row with
// the exact address wins over an earlier wildcard row. In the v6 other-address case a mapped IPv4
// row must not match an IPv6 flow, while in the dual-stack wildcard case an all-zero IPv6 row does
// answer an IPv4 flow.
INSTANTIATE_TEST_SUITE_P(
    Tables, OwnerInUdpTables,
    ::testing::Values(
        // A question to a DNS server: the remote end is in no row.
        TableCase{"v4_bound_address_among_others", v4(51000, 53),
                  udpTable4({{LocalV4, 51001, 11}, {NextV4, 51000, 12}, {LocalV4, 51000, 4242}}), {}, 4242},
        TableCase{"v4_every_address", v4(51000, 53), udpTable4({{AnyV4, 51000, 31}}), {}, 31},
        TableCase{"v4_bound_address_before_every_address", v4(51000, 53),
                  udpTable4({{AnyV4, 51000, 31}, {LocalV4, 51000, 32}}), {}, 32},
        TableCase{"v4_other_address_only", v4(51000, 53), udpTable4({{NextV4, 51000, 12}}), {}, 0},
        TableCase{"v4_other_local_port", v4(51000, 53), udpTable4({{LocalV4, 51001, 11}}), {}, 0},
        // 51000 is 0xc738; a table read in the wrong byte order would find
        // the row of port 0x38c7 (14535).
        TableCase{"v4_port_bytes_swapped", v4(51000, 53), udpTable4({{LocalV4, 0x38c7, 14}}), {}, 0},
        // The DNS server's port is not the sender's.
        TableCase{"v4_remote_port_as_local", v4(51000, 53), udpTable4({{LocalV4, 53, 15}}), {}, 0},
        TableCase{"v4_in_dual_stack_socket", v4(51000, 53), udpTable4({}),
                  udpTable6({{mapped(LocalV4), 51000, 777}}), 777},
        TableCase{"v4_in_dual_stack_socket_on_every_address", v4(51000, 53), udpTable4({}),
                  udpTable6({{AnyV6, 51000, 778}}), 778},
        TableCase{"v6", v6(51000, 53), {}, udpTable6({{LocalV6, 51001, 1}, {LocalV6, 51000, 606}}), 606},
        TableCase{"v6_every_address", v6(51000, 53), {}, udpTable6({{AnyV6, 51000, 607}}), 607},
        TableCase{"v6_other_address_only", v6(51000, 53), {}, udpTable6({{mapped(LocalV4), 51000, 608}}), 0},
        // A count beyond the rows the bytes hold: nothing is read past them.
        TableCase{"v4_count_beyond_the_bytes", v4(51000, 53), udpTable4({{LocalV4, 51000, 99}}, 1000), {}, 0},
        TableCase{"v6_count_beyond_the_bytes", v6(51000, 53), {}, udpTable6({{LocalV6, 51000, 99}}, 1000), 0},
        TableCase{"empty", v4(51000, 53), {}, {}, 0}),
    [](const ::testing::TestParamInfo<TableCase>& info) { return std::string(info.param.label); });

// Fixture tables; each read moves the look-up's clock on by `readCost`.
class FixtureTables : public SocketTables {
public:
    // One recorded read, compared against the expected sequences below to show which tables a
    // look-up touched and in what order.
    struct Read {
        std::uint8_t protocol;
        int family;
        bool operator==(const Read&) const = default;
    };
    // Moves the fake clock on before handing out the bytes, so the look-up's time check sees the
    // cost of every read; a table never set reads as an empty buffer, and the read itself always
    // succeeds.
    bool read(std::uint8_t protocol, int family, std::vector<unsigned char>& bytes) override {
        now += readCost;
        reads.push_back({protocol, family});
        const bool tcp = protocol == FlowKey::Tcp;
        bytes = family == AF_INET ? (tcp ? v4 : udp4) : (tcp ? v6 : udp6);
        return true;
    }
    std::vector<unsigned char> v4, v6;      // TCP
    std::vector<unsigned char> udp4, udp6;  // UDP
    std::chrono::steady_clock::time_point now{std::chrono::seconds(5)};
    std::chrono::microseconds readCost{0};
    std::vector<Read> reads;
};

// Found by gtest through argument-dependent lookup, so a failed comparison of Reads prints tcp4,
// udp6 and so on instead of raw bytes.
void PrintTo(const FixtureTables::Read& r, std::ostream* out) {
    *out << (r.protocol == FlowKey::Tcp ? "tcp" : "udp") << (r.family == AF_INET ? "4" : "6");
}

using Reads = std::vector<FixtureTables::Read>;
const FixtureTables::Read Tcp4{FlowKey::Tcp, AF_INET}, Tcp6{FlowKey::Tcp, AF_INET6};
const FixtureTables::Read Udp4{FlowKey::Udp, AF_INET}, Udp6{FlowKey::Udp, AF_INET6};

// Keeps the text after the last backslash or slash; with no separator find_last_of gives npos, and
// npos + 1 wraps to 0, so the whole path is kept.
std::string ownFileName() {
    const std::string path = ownExecutablePath();
    return path.substr(path.find_last_of("\\/") + 1);
}

// The clock given to the look-up reads tables.now, so within a test time passes only through table
// reads.
class CallerText : public ::testing::Test {
protected:
    std::string lookUp(const Endpoints& e) { return lookUp(flowOf(e)); }
    std::string lookUpUdp(const Endpoints& e) { return lookUp(udpFlowOf(e)); }
    std::string lookUp(const FlowKey& flow) {
        return callerTextFor(flow, tables, [this] { return tables.now; });
    }
    FixtureTables tables;
};

// The owner is this test's own process, so it can be opened and named; the text takes the form
// name (pid).
TEST_F(CallerText, NamesTheOwningProgramAndItsProcessId) {
    const DWORD self = GetCurrentProcessId();
    tables.v4 = table4({{LocalV4, RemoteV4, 50000, 80, self}});
    EXPECT_EQ(lookUp(v4(50000)), ownFileName() + " (" + std::to_string(self) + ")");
    EXPECT_EQ(tables.reads, Reads{Tcp4}) << "the IPv6 table is not read when the IPv4 one has it";
}

// The pid 0x7ffffff0 names no process that can be opened. Port 50001 matches no row, so both TCP
// tables are read and the text carries no id; port 50000 finds the row, and because the process
// cannot be opened the id alone is appended.
TEST_F(CallerText, IsUnknownWithoutAnOwnerAndNamesTheIdOfAnOwnerItCannotOpen) {
    tables.v4 = table4({{LocalV4, RemoteV4, 50000, 80, 0x7ffffff0}});
    EXPECT_EQ(lookUp(v4(50001)), "未知");
    EXPECT_EQ(tables.reads, (Reads{Tcp4, Tcp6}));
    EXPECT_EQ(lookUp(v4(50000)), "未知 (" + std::to_string(0x7ffffff0) + ")");
}

// An IPv6 flow goes straight to the IPv6 table; the IPv4 table is never read.
TEST_F(CallerText, FindsAnIpv6ConnectionInTheIpv6TableOnly) {
    const DWORD self = GetCurrentProcessId();
    tables.v6 = table6({{LocalV6, RemoteV6, 50000, 80, self}});
    EXPECT_EQ(lookUp(v6(50000)), ownFileName() + " (" + std::to_string(self) + ")");
    EXPECT_EQ(tables.reads, Reads{Tcp6});
}

// The TCP row on the same port belongs to another pid; a UDP look-up reads only the UDP tables,
// and here the wildcard row answers it.
TEST_F(CallerText, NamesTheProgramOfAUdpSocketFromTheUdpTables) {
    const DWORD self = GetCurrentProcessId();
    const std::string named = ownFileName() + " (" + std::to_string(self) + ")";
    // Another program's TCP connection from the same port to the same server.
    tables.v4 = table4({{LocalV4, RemoteV4, 51000, 53, 0x7ffffff0}});
    tables.udp4 = udpTable4({{AnyV4, 51000, self}});
    EXPECT_EQ(lookUpUdp(v4(51000, 53)), named);
    EXPECT_EQ(tables.reads, Reads{Udp4});

    // Clearing the log lets the IPv6 look-up's reads be checked on their own.
    tables.reads.clear();
    tables.udp6 = udpTable6({{LocalV6, 51000, self}});
    EXPECT_EQ(lookUpUdp(v6(51000, 53)), named);
    EXPECT_EQ(tables.reads, Reads{Udp6});
}

// A TCP connection and a UDP socket on the same port belong to different
// programs as often as not: neither table answers for the other protocol.
TEST_F(CallerText, ATcpRowDoesNotAnswerAUdpPacketNorAUdpRowATcpOne) {
    const DWORD self = GetCurrentProcessId();
    tables.v4 = table4({{LocalV4, RemoteV4, 51000, 53, self}});
    tables.v6 = table6({{mapped(LocalV4), mapped(RemoteV4), 51000, 53, self}});
    EXPECT_EQ(lookUpUdp(v4(51000, 53)), "未知");
    EXPECT_EQ(tables.reads, (Reads{Udp4, Udp6}));

    // A fresh fixture drops both the TCP tables and the log of reads, so the second half starts
    // from nothing.
    tables = FixtureTables{};
    tables.udp4 = udpTable4({{LocalV4, 51000, self}});
    tables.udp6 = udpTable6({{AnyV6, 51000, self}});
    EXPECT_EQ(lookUp(v4(51000, 53)), "未知");
    EXPECT_EQ(tables.reads, (Reads{Tcp4, Tcp6}));
}

// The only row is a mapped one in the IPv6 table, so a look-up needs two reads (the empty IPv4
// table first). At 600 µs a read it gives up and at 400 µs it succeeds, so its budget lies above
// 0.8 ms and below 1.2 ms.
TEST_F(CallerText, GivesUpWhenTheTablesTakeLongerThanItsBudget) {
    const DWORD self = GetCurrentProcessId();
    tables.v6 = table6({{mapped(LocalV4), mapped(RemoteV4), 50000, 80, self}});
    tables.readCost = std::chrono::microseconds(600);  // two reads: 1.2 ms
    EXPECT_EQ(lookUp(v4(50000)), "未知");
    tables.readCost = std::chrono::microseconds(400);  // two reads: 0.8 ms
    EXPECT_EQ(lookUp(v4(50000)), ownFileName() + " (" + std::to_string(self) + ")");
}

// The system's tables, with a real UDP socket of this process's own.
class SystemTables : public ::testing::Test {
protected:
    // Skipped unless TARNWICK_PRIVATE_NETWORK is exactly "1"; Winsock must be started before any
    // socket call in the test.
    void SetUp() override {
        const char* isolated = std::getenv("TARNWICK_PRIVATE_NETWORK");
        if (!isolated || std::string(isolated) != "1")
            GTEST_SKIP() << "runs only in a private network namespace (scripts/in-private-network.sh)";
        WSADATA data;
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    }
    void TearDown() override { WSACleanup(); }
};

// The address is zero-initialised, so sin_port is 0 and the system picks a free port; getsockname
// reads back the port actually bound.
TEST_F(SystemTables, HoldABoundUdpSocketUnderItsLocalPort) {
    const SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    ASSERT_NE(s, INVALID_SOCKET);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    int length = sizeof address;
    ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const unsigned localPort = ntohs(address.sin_port);

    SystemSocketTables system;
    std::vector<unsigned char> bytes;
    ASSERT_TRUE(system.read(FlowKey::Udp, AF_INET, bytes));
    const auto* table = reinterpret_cast<const MIB_UDPTABLE_OWNER_PID*>(bytes.data());
    // The table fields are compared with htonl and htons values because the rows keep address and
    // port in network order.
    std::vector<DWORD> owners;  // of the rows with the socket's address and port
    for (DWORD i = 0; i < table->dwNumEntries; ++i)
        if (table->table[i].dwLocalAddr == htonl(INADDR_LOOPBACK) && table->table[i].dwLocalPort == htons(localPort))
            owners.push_back(table->table[i].dwOwningPid);
    // Wine lists the socket but names no owner (0), as it does for TCP.
    const bool underWine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
    const DWORD self = GetCurrentProcessId();
    // Exactly one row must carry the socket's address and port; its owner is this process, or 0
    // under Wine.
    EXPECT_EQ(owners, std::vector<DWORD>{underWine ? 0 : self}) << "the rows of UDP port " << localPort;

    // The flow's local end is the bound socket's address and port, and its remote port is 53, so
    // only the local end can match the UDP row.
    const std::string loopback("\x7f\0\0\x01", 4);
    Endpoints e = v4(localPort, 53);
    e.local = loopback;
    const FlowKey flow = udpFlowOf(e);
    EXPECT_EQ(callerTextFor(flow, system),
              underWine ? std::string("未知") : ownFileName() + " (" + std::to_string(self) + ")");
    // The same port in the TCP table holds nothing of this socket.
    ASSERT_TRUE(system.read(FlowKey::Tcp, AF_INET, bytes));
    // The same endpoints as a TCP flow: the TCP table has no row for this socket's port, so the
    // owner found is 0.
    const FlowKey tcpFlow = parseTcpSegment(tcpPacket(e, 1, "x"))->flow;
    EXPECT_EQ(ownerInTcpIpv4Table(bytes, tcpFlow), 0u);
    closesocket(s);
}

}  // namespace
}  // namespace tarnwick
