// The caller column on Windows against fixture TCP tables (under Wine the
// system's tables name no owners).

#include "platform/win32/caller_lookup.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/win32/win32_processes.h"
#include "../packet/test_packets.h"

namespace tarnwick {
namespace {

using namespace tarnwick::test;

FlowKey flowOf(const Endpoints& e) { return parseTcpSegment(tcpPacket(e, 1, "x"))->flow; }

DWORD address4(const std::string& bytes) {
    DWORD value = 0;
    std::memcpy(&value, bytes.data(), 4);  // network byte order, as the table holds it
    return value;
}

DWORD port(unsigned value) { return htons(static_cast<u_short>(value)); }

struct Row4 {
    std::string local, remote;
    unsigned localPort, remotePort;
    DWORD pid;
};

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

std::string mapped(const std::string& v4) { return std::string(10, '\0') + "\xff\xff" + v4; }

const std::string OtherV4("\x5d\xb8\xd8\x23", 4);

struct TableCase {
    const char* label;
    Endpoints flow;
    std::vector<unsigned char> v4Table;
    std::vector<unsigned char> v6Table;
    DWORD wantPid;
};

class OwnerInTables : public ::testing::TestWithParam<TableCase> {};

TEST_P(OwnerInTables, IsTheRowWithBothAddressesAndBothPorts) {
    const TableCase& c = GetParam();
    const FlowKey flow = flowOf(c.flow);
    DWORD pid = ownerInIpv4Table(c.v4Table, flow);
    if (pid == 0) pid = ownerInIpv6Table(c.v6Table, flow);
    EXPECT_EQ(pid, c.wantPid);
}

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

// Fixture tables; each read moves the look-up's clock on by `readCost`.
class FixtureTables : public TcpTables {
public:
    bool read(int family, std::vector<unsigned char>& bytes) override {
        now += readCost;
        reads.push_back(family);
        bytes = family == AF_INET ? v4 : v6;
        return true;
    }
    std::vector<unsigned char> v4, v6;
    std::chrono::steady_clock::time_point now{std::chrono::seconds(5)};
    std::chrono::microseconds readCost{0};
    std::vector<int> reads;
};

std::string ownFileName() {
    const std::string path = ownExecutablePath();
    return path.substr(path.find_last_of("\\/") + 1);
}

class CallerText : public ::testing::Test {
protected:
    std::string lookUp(const Endpoints& e) {
        return callerTextFor(flowOf(e), tables, [this] { return tables.now; });
    }
    FixtureTables tables;
};

TEST_F(CallerText, NamesTheOwningProgramAndItsProcessId) {
    const DWORD self = GetCurrentProcessId();
    tables.v4 = table4({{LocalV4, RemoteV4, 50000, 80, self}});
    EXPECT_EQ(lookUp(v4(50000)), ownFileName() + " (" + std::to_string(self) + ")");
    EXPECT_EQ(tables.reads, std::vector<int>{AF_INET}) << "the IPv6 table is not read when the IPv4 one has it";
}

TEST_F(CallerText, IsUnknownWithoutAnOwnerAndNamesTheIdOfAnOwnerItCannotOpen) {
    tables.v4 = table4({{LocalV4, RemoteV4, 50000, 80, 0x7ffffff0}});
    EXPECT_EQ(lookUp(v4(50001)), "未知");
    EXPECT_EQ(tables.reads, (std::vector<int>{AF_INET, AF_INET6}));
    EXPECT_EQ(lookUp(v4(50000)), "未知 (" + std::to_string(0x7ffffff0) + ")");
}

TEST_F(CallerText, FindsAnIpv6ConnectionInTheIpv6TableOnly) {
    const DWORD self = GetCurrentProcessId();
    tables.v6 = table6({{LocalV6, RemoteV6, 50000, 80, self}});
    EXPECT_EQ(lookUp(v6(50000)), ownFileName() + " (" + std::to_string(self) + ")");
    EXPECT_EQ(tables.reads, std::vector<int>{AF_INET6});
}

TEST_F(CallerText, GivesUpWhenTheTablesTakeLongerThanItsBudget) {
    const DWORD self = GetCurrentProcessId();
    tables.v6 = table6({{mapped(LocalV4), mapped(RemoteV4), 50000, 80, self}});
    tables.readCost = std::chrono::microseconds(600);  // two reads: 1.2 ms
    EXPECT_EQ(lookUp(v4(50000)), "未知");
    tables.readCost = std::chrono::microseconds(400);  // two reads: 0.8 ms
    EXPECT_EQ(lookUp(v4(50000)), ownFileName() + " (" + std::to_string(self) + ")");
}

}  // namespace
}  // namespace tarnwick
