// The built tarnwick.exe with its interception component, under Wine: a
// program folder with the test double of the driver (WinDivert.dll, which
// plays scripted packets and records what the program sends back, injects
// and closes), the shipped ESPI11.dll, a small database and custom lists.
// The program runs under a name of its own, so that no other copy counts
// against it. Its log rows are read from its report list.

#include <windows.h>
#include <commctrl.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../toolkit/toolkit_test_support.h"
#include "../win32_test_support.h"
#include "app/startup.h"
#include "data/list_codec.h"
#include "platform/win32/win32_processes.h"
#include "platform/win32/win32_text.h"
#include "driver_double_files.h"
#include "platform/packet/dns_answer.h"
#include "../../packet/test_packets.h"

namespace tarnwick {
namespace {

using namespace tarnwick::test;
using testing::TempFolder;

std::string buildFile(const char* unixPath) {
    std::string path = std::string("Z:") + unixPath;
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

using Row = std::vector<std::string>;  // time, caller, content, status

// The program started in its folder, with the double's record and script
// there too.
class Program : public DriverDoubleFiles {
public:
    explicit Program(TempFolder& folder) : DriverDoubleFiles(folder.path()), folder_(folder) {
        const std::string here = testing::folderOf(ownExecutablePath());
        for (const char* file : {"WinDivert.dll", "WinDivertReal.dll", "WinDivert64.sys"})
            EXPECT_TRUE(CopyFileW(widen(here + "\\" + file).c_str(), widen(folder / file).c_str(), FALSE)) << file;
        EXPECT_TRUE(CopyFileW(widen(TARNWICK_PROVIDER_FILE).c_str(), widen(folder / "ESPI11.dll").c_str(), FALSE));
        EXPECT_TRUE(CopyFileW(widen(buildFile(TARNWICK_PROGRAM_FILE)).c_str(),
                              widen(folder / "tarnwick-divert.exe").c_str(), FALSE));
        ListCodec codec;
        testing::putFile(folder / "quenmira.db", codec.encode("2026-04-01") + "quenmira" +
                                                     codec.encode("site.test|tracker.test|tracker.com|ads.example.com|") +
                                                     "quenmira" + codec.encode("/ads/"));
        testing::putFile(folder / "black.db", codec.encode("black.test") + "\r\n");
        testing::putFile(folder / "white.db", codec.encode("white.test") + "\r\n");
    }

    ~Program() {
        if (process_.hProcess) {
            if (WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(process_.hProcess, 99);
            CloseHandle(process_.hProcess);
        }
        forgetDouble();
    }

    bool start(const std::vector<std::string>& lines) {
        script(lines);
        pointDoubleHere();
        std::wstring line = L"\"" + widen(folder_ / "tarnwick-divert.exe") + L"\"";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                            widen(folder_.path()).c_str(), &startup, &process_))
            return false;
        CloseHandle(process_.hThread);
        return true;
    }

    // The program's top-level window holding the report list, and the list.
    std::pair<HWND, HWND> mainWindowAndList() {
        struct Search {
            DWORD pid;
            HWND window = nullptr;
            HWND list = nullptr;
        } search{process_.dwProcessId};
        EnumWindows(
            [](HWND w, LPARAM p) -> BOOL {
                auto* s = reinterpret_cast<Search*>(p);
                DWORD pid = 0;
                GetWindowThreadProcessId(w, &pid);
                if (pid != s->pid) return TRUE;
                HWND list = nullptr;
                EnumChildWindows(
                    w,
                    [](HWND c, LPARAM q) -> BOOL {
                        if (testing::className(c) != "SysListView32") return TRUE;
                        *reinterpret_cast<HWND*>(q) = c;
                        return FALSE;
                    },
                    reinterpret_cast<LPARAM>(&list));
                if (!list) return TRUE;
                s->window = w;
                s->list = list;
                return FALSE;
            },
            reinterpret_cast<LPARAM>(&search));
        return {search.window, search.list};
    }

    // The rows of the report list, read through the program's own memory.
    std::vector<Row> rows() {
        const HWND list = mainWindowAndList().second;
        std::vector<Row> out;
        if (!list) return out;
        const int count = static_cast<int>(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
        HANDLE process = process_.hProcess;
        constexpr int TextChars = 512;
        char* remote = static_cast<char*>(VirtualAllocEx(process, nullptr, sizeof(LVITEMW) + TextChars * 2,
                                                         MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
        if (!remote) return out;
        for (int row = 0; row < count; ++row) {
            Row cells;
            for (int column = 0; column < 4; ++column) {
                LVITEMW item{};
                item.iSubItem = column;
                item.pszText = reinterpret_cast<wchar_t*>(remote + sizeof(LVITEMW));
                item.cchTextMax = TextChars;
                WriteProcessMemory(process, remote, &item, sizeof item, nullptr);
                const LRESULT length = SendMessageW(list, LVM_GETITEMTEXTW, static_cast<WPARAM>(row),
                                                    reinterpret_cast<LPARAM>(remote));
                std::wstring text(static_cast<std::size_t>(std::clamp<LRESULT>(length, 0, TextChars - 1)), L'\0');
                ReadProcessMemory(process, remote + sizeof(LVITEMW), text.data(), text.size() * 2, nullptr);
                cells.push_back(narrow(text));
            }
            out.push_back(cells);
        }
        VirtualFreeEx(process, remote, 0, MEM_RELEASE);
        return out;
    }

    // A row's rectangle in the list, in the list's client coordinates,
    // asked through the program's own memory.
    RECT rowRect(int row) {
        RECT r{};
        const HWND list = mainWindowAndList().second;
        if (!list) return r;
        void* remote = VirtualAllocEx(process_.hProcess, nullptr, sizeof r, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
        if (!remote) return r;
        r.left = LVIR_BOUNDS;
        WriteProcessMemory(process_.hProcess, remote, &r, sizeof r, nullptr);
        if (SendMessageW(list, LVM_GETITEMRECT, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(remote)))
            ReadProcessMemory(process_.hProcess, remote, &r, sizeof r, nullptr);
        else
            r = RECT{};
        VirtualFreeEx(process_.hProcess, remote, 0, MEM_RELEASE);
        return r;
    }

    // The program's popup menu while it is open.
    HWND popupMenu() {
        for (HWND w = FindWindowExW(nullptr, nullptr, L"#32768", nullptr); w;
             w = FindWindowExW(nullptr, w, L"#32768", nullptr)) {
            DWORD pid = 0;
            GetWindowThreadProcessId(w, &pid);
            if (pid == process_.dwProcessId && IsWindowVisible(w)) return w;
        }
        return nullptr;
    }

    // Waits up to `ms` for the process to end; its exit code, or 259 while
    // it runs.
    DWORD waitForEnd(DWORD ms) {
        WaitForSingleObject(process_.hProcess, ms);
        DWORD code = 0;
        GetExitCodeProcess(process_.hProcess, &code);
        return code;
    }

    DWORD pid() const { return process_.dwProcessId; }

private:
    TempFolder& folder_;
    PROCESS_INFORMATION process_{};
};

// Content and status of each row.
std::vector<std::pair<std::string, std::string>> contentAndStatus(const std::vector<Row>& rows) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const Row& row : rows) out.emplace_back(row[2], row[3]);
    return out;
}

// A QUIC fixture of the shared packet reading.
std::string quicFixture(const std::string& name) {
    return testing::fileBytes(std::string(TARNWICK_TEST_DATA_DIR) + "/../../packet/fixtures/" + name);
}

TEST(ProgramWithTheDriver, PassesBlocksResetsAndLogsEveryRuleAndClosesItsHandleAtTheEnd) {
    TempFolder folder("divert-program");
    Program program(folder);

    const std::string plain = tcpPacket(v4(50001), 1000, getHead("plain.test"));
    const std::string black = tcpPacket(v4(50002), 2000, getHead("black.test"), 0x22220000u);
    const std::string site = tcpPacket(v4(50003), 3000, getHead("site.test"), 0x33330000u);
    const std::string adPath = tcpPacket(v4(50004), 4000, getHead("plain.test", "/ads/banner.gif"), 0x44440000u);
    const std::string hello = clientHello("tracker.test");
    const std::string helloFirst = tcpPacket(v4(50005, 443), 5000, hello.substr(0, 40));
    const std::string helloSecond = tcpPacket(v4(50005, 443), 5040, hello.substr(40), 0x55550000u);
    const std::string white = tcpPacket(v4(50006), 6000, getHead("white.test", "/ads/x.gif"));
    const std::string blackV6 = tcpPacket(v6(50007), 7000, getHead("black.test"), 0x77770000u);

    // Each packet waits for the fate of the one before, so that the rows
    // come in this order; the second piece of the hello comes once the
    // first has gone on, as from a sender waiting for its acknowledgement.
    std::vector<std::string> lines = {
        "packet " + program.packetFile(plain), "await-wire 1",
        "packet " + program.packetFile(black), "await-inbound 1",
        "packet " + program.packetFile(site), "await-inbound 2",
        "packet " + program.packetFile(adPath), "await-inbound 3",
        "packet " + program.packetFile(helloFirst), "await-wire 2",
        "packet " + program.packetFile(helloSecond), "await-inbound 4",
        "packet " + program.packetFile(white), "await-wire 3",
        "packet " + program.packetFile(blackV6), "await-inbound 5",
    };
    std::vector<std::string> wire = {plain, helloFirst, white};
    std::vector<std::string> resets = {
        expectedReset(v4(50002), 0x22220000u, 2000 + static_cast<std::uint32_t>(getHead("black.test").size())),
        expectedReset(v4(50003), 0x33330000u, 3000 + static_cast<std::uint32_t>(getHead("site.test").size())),
        expectedReset(v4(50004), 0x44440000u,
                      4000 + static_cast<std::uint32_t>(getHead("plain.test", "/ads/banner.gif").size())),
        expectedReset(v4(50005, 443), 0x55550000u, 5000 + static_cast<std::uint32_t>(hello.size())),
        expectedReset(v6(50007), 0x77770000u, 7000 + static_cast<std::uint32_t>(getHead("black.test").size())),
    };

    // Then requests whose two pieces are sent back to back: both are
    // diverted before the program reads the first. Listed ones are reset
    // with a row, unlisted ones go on whole without one.
    struct BackToBack {
        Endpoints endpoints;
        std::string request;
        std::size_t cut;  // before the Host line or the server name
        bool listed;
    };
    const std::string head = getHead("black.test");
    const std::string unlistedHead = getHead("plain.test");
    const std::string listedHello = clientHello("tracker.test");
    const std::string unlistedHello = clientHello("plain.test");
    const std::vector<BackToBack> backToBack = {
        {v4(50010), head, head.find("Host"), true},
        {v6(50011), head, head.find("Host"), true},
        {v4(50012), unlistedHead, unlistedHead.find("Host"), false},
        {v6(50013), unlistedHead, unlistedHead.find("Host"), false},
        {v4(50014, 443), listedHello, listedHello.find("tracker.test") - 9, true},
        {v6(50015, 443), listedHello, listedHello.find("tracker.test") - 9, true},
        {v4(50016, 443), unlistedHello, unlistedHello.find("plain.test") - 9, false},
        {v6(50017, 443), unlistedHello, unlistedHello.find("plain.test") - 9, false},
    };
    for (const BackToBack& b : backToBack) {
        const std::uint32_t ack = 0x60000000u + b.endpoints.localPort;
        const std::string first = tcpPacket(b.endpoints, 9000, b.request.substr(0, b.cut), ack);
        const std::string second = tcpPacket(b.endpoints, 9000 + static_cast<std::uint32_t>(b.cut),
                                             b.request.substr(b.cut), ack);
        lines.insert(lines.end(), {"hold", "packet " + program.packetFile(first),
                                   "packet " + program.packetFile(second), "release"});
        wire.push_back(first);
        if (b.listed)
            resets.push_back(expectedReset(b.endpoints, ack, 9000 + static_cast<std::uint32_t>(b.request.size())));
        else
            wire.push_back(second);
        lines.push_back("await-wire " + std::to_string(wire.size()));
        lines.push_back("await-inbound " + std::to_string(resets.size()));
    }

    // Last, a QUIC hello over two Initial datagrams sent back to back, for a
    // listed name: both are held, judged with the second, and dropped.
    lines.insert(lines.end(),
                 {"hold", "packet " + program.packetFile(udpPacket(v4(50020, 443), quicFixture("quic_two_packets_1.bin"))),
                  "packet " + program.packetFile(udpPacket(v4(50020, 443), quicFixture("quic_two_packets_2.bin"))),
                  "release"});
    ASSERT_TRUE(program.start(lines));

    std::vector<Row> rows;
    ASSERT_TRUE(testing::pumpUntil([&] { return program.logHas("script-end"); }, 90000))
        << "the script did not end";
    ASSERT_TRUE(testing::pumpUntil([&] { return (rows = program.rows()).size() >= 11; }, 30000))
        << rows.size() << " rows";
    EXPECT_TRUE(program.logLines("timeout").empty()) << program.logLines("timeout")[0];

    EXPECT_EQ(contentAndStatus(rows), (std::vector<std::pair<std::string, std::string>>{
                                          {"black.test自定义黑名单", "已经屏蔽"},
                                          {"site.test", "已经屏蔽"},
                                          {"/ads/banner.gif 广告文件", "已经屏蔽"},
                                          {"tracker.test", "已经屏蔽"},
                                          {"white.test自定义白名单", "已经放行"},
                                          {"black.test自定义黑名单", "已经屏蔽"},
                                          {"black.test自定义黑名单", "已经屏蔽"},
                                          {"black.test自定义黑名单", "已经屏蔽"},
                                          {"tracker.test", "已经屏蔽"},
                                          {"tracker.test", "已经屏蔽"},
                                          {"ads.example.com", "已经屏蔽"},
                                      }));
    // Wine's TCP tables name no owner, and these connections are made up.
    for (const Row& row : rows) EXPECT_EQ(row[1], "未知");

    // The window's close ends the program, which lets go of the driver.
    const HWND window = program.mainWindowAndList().first;
    ASSERT_NE(window, nullptr);
    PostMessageW(window, WM_CLOSE, 0, 0);
    EXPECT_EQ(program.waitForEnd(60000), 0u);
    EXPECT_TRUE(program.logHas("close 1 queued=0"));
    EXPECT_EQ(program.logLines("open ").size(), 1u) << "no connection to a web port is followed";
    EXPECT_EQ(program.logLines("close ").size(), 1u);

    // What went on is byte for byte what was sent (and no datagram of the
    // blocked QUIC hello, not even at the end); what was blocked became a
    // reset toward its sender.
    std::vector<std::string> wireLines;
    for (const std::string& packet : wire) wireLines.push_back("wire " + hex(packet));
    EXPECT_EQ(program.logLines("wire "), wireLines);
    std::vector<std::string> inboundLines;
    for (const std::string& reset : resets) inboundLines.push_back("inbound " + hex(reset));
    EXPECT_EQ(program.logLines("inbound "), inboundLines);
}

// A DNS question as a resolver sends it, for the A records of `name`.
std::string dnsQuestion(unsigned id, const std::string& name) {
    std::string wire;
    for (std::size_t at = 0; at <= name.size();) {
        std::size_t end = std::min(name.find('.', at), name.size());
        wire += u8(static_cast<unsigned>(end - at)) + name.substr(at, end - at);
        at = end + 1;
    }
    return u16(id) + u16(0x0100) + u16(1) + u16(0) + u16(0) + u16(0) + wire + u8(0) + u16(1) + u16(1);
}

// The answer the program sends toward the asking socket for a blocked
// question in `packet`.
std::string expectedDnsAnswer(const std::string& packet) {
    std::optional<UdpDatagram> datagram = parseUdpDatagram(packet);
    return datagram ? buildDatagramToSender(*datagram, buildBlockedDnsAnswer(readDnsQuery(datagram->payload))) : "";
}

// DNS questions through the driver: a blocked one over UDP is answered
// inbound (the empty answer, from the server to the asking socket) and goes
// no further, over TCP its connection is reset; the others go on, a
// white-listed one with its row.
TEST(ProgramWithTheDriver, AnswersBlockedDnsQuestionsAndResetsThemOverTcp) {
    TempFolder folder("divert-program-dns");
    Program program(folder);

    const std::string black = udpPacket(v4(51001, 53), dnsQuestion(0x1111, "Black.test"));
    const std::string siteV6 = udpPacket(v6(51002, 53), dnsQuestion(0x2222, "site.test"));
    const std::string plain = udpPacket(v4(51003, 53), dnsQuestion(0x3333, "plain.test"));
    const std::string white = udpPacket(v6(51004, 53), dnsQuestion(0x4444, "white.test"));
    const std::string overTcp = dnsQuestion(0x5555, "tracker.test");
    const std::string prefix = tcpPacket(v4(51005, 53), 8000, u16(static_cast<unsigned>(overTcp.size())), 0x58580000u);
    const std::string tcpQuestion = tcpPacket(v4(51005, 53), 8002, overTcp, 0x58580000u);
    const std::string unlistedOverTcp = dnsQuestion(0x6666, "plain.test");
    const std::string tcpPlain = tcpPacket(v6(51006, 53), 9000, u16(static_cast<unsigned>(unlistedOverTcp.size())) +
                                                                    unlistedOverTcp);

    ASSERT_TRUE(program.start({
        "packet " + program.packetFile(black), "await-inbound 1",
        "packet " + program.packetFile(siteV6), "await-inbound 2",
        "packet " + program.packetFile(plain), "await-wire 1",
        "packet " + program.packetFile(white), "await-wire 2",
        "packet " + program.packetFile(prefix), "await-wire 3",
        "packet " + program.packetFile(tcpQuestion), "await-inbound 3",
        "packet " + program.packetFile(tcpPlain), "await-wire 4",
    }));

    std::vector<Row> rows;
    ASSERT_TRUE(testing::pumpUntil([&] { return program.logHas("script-end"); }, 90000))
        << "the script did not end";
    ASSERT_TRUE(testing::pumpUntil([&] { return (rows = program.rows()).size() >= 4; }, 30000))
        << rows.size() << " rows";
    EXPECT_TRUE(program.logLines("timeout").empty()) << program.logLines("timeout")[0];
    EXPECT_EQ(contentAndStatus(rows), (std::vector<std::pair<std::string, std::string>>{
                                          {"black.test自定义黑名单", "已经屏蔽"},
                                          {"site.test", "已经屏蔽"},
                                          {"white.test自定义白名单", "已经放行"},
                                          {"tracker.test", "已经屏蔽"},
                                      }));

    const HWND window = program.mainWindowAndList().first;
    ASSERT_NE(window, nullptr);
    PostMessageW(window, WM_CLOSE, 0, 0);
    EXPECT_EQ(program.waitForEnd(60000), 0u);

    EXPECT_EQ(program.logLines("wire "), (std::vector<std::string>{"wire " + hex(plain), "wire " + hex(white),
                                                                   "wire " + hex(prefix), "wire " + hex(tcpPlain)}));
    EXPECT_EQ(program.logLines("inbound "),
              (std::vector<std::string>{
                  "inbound " + hex(expectedDnsAnswer(black)), "inbound " + hex(expectedDnsAnswer(siteV6)),
                  "inbound " + hex(expectedReset(v4(51005, 53), 0x58580000u,
                                                 8002 + static_cast<std::uint32_t>(overTcp.size())))}));
}

// The mouse as the user moves it: through the system's input, to whatever
// window lies under the cursor. Each event carries the point itself.
void clickAt(POINT at, bool right) {
    const int width = GetSystemMetrics(SM_CXSCREEN), height = GetSystemMetrics(SM_CYSCREEN);
    INPUT input[3] = {};
    const DWORD buttons[3] = {0, static_cast<DWORD>(right ? MOUSEEVENTF_RIGHTDOWN : MOUSEEVENTF_LEFTDOWN),
                              static_cast<DWORD>(right ? MOUSEEVENTF_RIGHTUP : MOUSEEVENTF_LEFTUP)};
    for (int i = 0; i < 3; ++i) {
        input[i].type = INPUT_MOUSE;
        input[i].mi.dx = static_cast<LONG>((at.x * 65535LL + width / 2) / (width - 1));
        input[i].mi.dy = static_cast<LONG>((at.y * 65535LL + height / 2) / (height - 1));
        input[i].mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE | buttons[i];
    }
    SendInput(3, input, sizeof(INPUT));
}

// A file's size, -1 when it is missing; asked without opening the file (a
// file held open cannot be replaced on Windows: reading it would stand in
// the program's way).
long long fileSize(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(widen(path).c_str(), GetFileExInfoStandard, &data)) return -1;
    return (static_cast<long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

std::vector<std::string> decodedList(const std::string& path) {
    ListCodec codec;
    std::vector<std::string> entries;
    const std::string text = testing::fileBytes(path);
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find("\r\n", at);
        if (end == std::string::npos) end = text.size();
        if (end > at) entries.push_back(codec.decode(text.substr(at, end - at)));
        at = end + 2;
    }
    return entries;
}

// A right-click on a blocked row opens its menu; its first item, chosen
// with the mouse, white-lists the host, and the next request to it passes.
TEST(ProgramWithTheDriver, ARightClickOnALogRowOpensItsMenuAndAllowLetsTheNextRequestThrough) {
    TempFolder folder("divert-menu");
    Program program(folder);
    const std::string first = tcpPacket(v4(50011), 1000, getHead("black.test"), 0x11110000u);
    const std::string second = tcpPacket(v4(50012), 2000, getHead("black.test"));
    const std::string chosen = folder / "menu-chosen";
    ASSERT_TRUE(program.start({
        "packet " + program.packetFile(first), "await-inbound 1",
        "await-file " + chosen,
        "packet " + program.packetFile(second), "await-wire 1",
    }));

    std::vector<Row> rows;
    ASSERT_TRUE(testing::pumpUntil([&] { return (rows = program.rows()).size() >= 1; }, 90000)) << "no row";
    ASSERT_EQ(contentAndStatus(rows)[0], (std::pair<std::string, std::string>{"black.test自定义黑名单", "已经屏蔽"}));
    const auto [window, list] = program.mainWindowAndList();
    ASSERT_NE(list, nullptr);
    SetForegroundWindow(window);
    ASSERT_TRUE(testing::pumpUntil([&] { return GetForegroundWindow() == window; }, 30000))
        << "the program's window did not come to the front";

    const RECT row = program.rowRect(0);
    ASSERT_GT(row.bottom, row.top);
    POINT onRow{row.left + 30, (row.top + row.bottom) / 2};
    ClientToScreen(list, &onRow);
    clickAt(onRow, true);

    HWND menu = nullptr;
    ASSERT_TRUE(testing::pumpUntil([&] { return (menu = program.popupMenu()) != nullptr; }, 30000))
        << "no menu came up";
    // Three items of one height: the first is the top sixth of the menu.
    RECT area{};
    GetClientRect(menu, &area);
    POINT onFirst{area.right / 2, area.bottom / 6};
    ClientToScreen(menu, &onFirst);
    clickAt(onFirst, false);
    ASSERT_TRUE(testing::pumpUntil([&] { return program.popupMenu() == nullptr; }, 30000)) << "the menu stayed";

    // The change is over when black.db has emptied and no undo file is left.
    ASSERT_TRUE(testing::pumpUntil(
        [&] { return fileSize(folder / "black.db") == 0 && fileSize(folder / "lists.undo") < 0; }, 30000))
        << "black.db was not changed";
    EXPECT_EQ(decodedList(folder / "white.db"), (std::vector<std::string>{"white.test", "black.test"}));

    testing::putFile(chosen, "");  // the next request
    ASSERT_TRUE(testing::pumpUntil([&] { return (rows = program.rows()).size() >= 2; }, 60000))
        << rows.size() << " rows";
    EXPECT_EQ(contentAndStatus(rows)[1], (std::pair<std::string, std::string>{"black.test自定义白名单", "已经放行"}));
    EXPECT_EQ(program.logLines("wire "), std::vector<std::string>{"wire " + hex(second)});

    PostMessageW(window, WM_CLOSE, 0, 0);
    EXPECT_EQ(program.waitForEnd(60000), 0u);
}

TEST(ProgramWithTheDriver, AnOpenRefusedForLackOfRightsShowsTheStartFailure) {
    TempFolder folder("divert-refused");
    Program program(folder);
    ASSERT_TRUE(program.start({"refuse-open 5"}));

    HWND box = nullptr;
    testing::pumpUntil([&] {
        for (HWND w = FindWindowExW(nullptr, nullptr, L"#32770", nullptr); w && !box;
             w = FindWindowExW(nullptr, w, L"#32770", nullptr)) {
            DWORD pid = 0;
            GetWindowThreadProcessId(w, &pid);
            if (pid == program.pid() && IsWindowVisible(w)) box = w;
        }
        return box != nullptr;
    }, 60000);
    ASSERT_NE(box, nullptr) << "no message box came up";
    EXPECT_EQ(testing::readMessageBox(box).text, StartFailedMessage);
    testing::pressButton(box, IDOK);
    EXPECT_EQ(program.waitForEnd(60000), 0u);
    EXPECT_EQ(program.log(), std::vector<std::string>{"open-refused 5"});
}

}  // namespace
}  // namespace tarnwick
