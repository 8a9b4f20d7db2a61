#include "platform/linux/netfilter/netfilter_rules.h"

#include <cstdio>

#include "platform/linux/netfilter/run_program.h"
#include "platform/linux/posix_files.h"

namespace tarnwick {

namespace {

struct Family {
    const char* tables;
    const char* restore;
};
constexpr Family Ipv4{"iptables", "iptables-restore"};
constexpr Family Ipv6{"ip6tables", "ip6tables-restore"};

bool hooked(const Family& family) {
    std::string tool = findSystemTool(family.tables);
    return runProgram(tool, {"-w", "-C", "OUTPUT", "-j", InterceptionChain}) == 0;
}

// The rule that lets a judged packet go on and the one that queues DNS
// questions over UDP: the queue reader relies on them, and earlier versions'
// rules lack them.
bool current(const Family& family) {
    std::string tool = findSystemTool(family.tables);
    char mark[16];
    std::snprintf(mark, sizeof mark, "0x%x", JudgedPacketMark);
    char queue[16];
    std::snprintf(queue, sizeof queue, "%u", static_cast<unsigned>(InterceptionQueueNumber));
    return runProgram(tool, {"-w", "-C", InterceptionChain, "-m", "mark", "--mark", mark, "-j", "RETURN"}) == 0 &&
           runProgram(tool, {"-w", "-C", InterceptionChain, "-p", "udp", "--dport", "53", "-j", "NFQUEUE",
                             "--queue-num", queue, "--queue-bypass"}) == 0;
}

bool load(const Family& family, const std::string& rulesText) {
    std::string text = hooked(family) ? withoutHook(rulesText) : rulesText;
    std::string tool = findSystemTool(family.restore);
    return runProgram(tool, {"-w", "--noflush"}, text) == 0;
}

bool remove(const Family& family) {
    std::string tool = findSystemTool(family.tables);
    if (tool.empty()) return false;
    // Every hook, in case more than one was added by hand.
    while (runProgram(tool, {"-w", "-D", "OUTPUT", "-j", InterceptionChain}) == 0) {
    }
    runProgram(tool, {"-w", "-F", InterceptionChain});
    runProgram(tool, {"-w", "-X", InterceptionChain});
    return runProgram(tool, {"-w", "-S", InterceptionChain}) != 0;
}

std::string_view trimmed(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
        line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    return line;
}

bool isHookLine(std::string_view line) {
    line = trimmed(line);
    bool intoOutput = line.starts_with("-I OUTPUT") || line.starts_with("-A OUTPUT");
    return intoOutput && line.ends_with(std::string("-j ") + InterceptionChain);
}

bool holdsRules(std::string_view text) {
    return text.find("COMMIT") != std::string_view::npos;
}

}  // namespace

ProviderRules splitProviderRules(std::string_view fileText) {
    ProviderRules rules;
    std::string* current = nullptr;
    while (!fileText.empty()) {
        std::size_t end = fileText.find('\n');
        std::string_view line = fileText.substr(0, end);
        fileText = end == std::string_view::npos ? std::string_view() : fileText.substr(end + 1);
        std::string_view mark = trimmed(line);
        if (mark == "#@ipv4") {
            current = &rules.ipv4;
        } else if (mark == "#@ipv6") {
            current = &rules.ipv6;
        } else if (current) {
            current->append(line);
            current->push_back('\n');
        }
    }
    return rules;
}

std::string withoutHook(std::string_view rulesText) {
    std::string out;
    while (!rulesText.empty()) {
        std::size_t end = rulesText.find('\n');
        std::string_view line = rulesText.substr(0, end);
        rulesText = end == std::string_view::npos ? std::string_view() : rulesText.substr(end + 1);
        if (isHookLine(line)) continue;
        out.append(line);
        out.push_back('\n');
    }
    return out;
}

bool NetfilterRules::isInstalled() {
    return hooked(Ipv4) && current(Ipv4) && hooked(Ipv6) && current(Ipv6);
}

bool NetfilterRules::install(const std::string& providerFilePath) {
    // Read with close-on-exec, as every file of the program is.
    ProviderRules rules = splitProviderRules(PosixFiles().readWholeFile(providerFilePath));
    if (!holdsRules(rules.ipv4) || !holdsRules(rules.ipv6)) return false;
    // Both are loaded even when the first fails, so that a second start
    // finds as much in place as possible; the result tells of either.
    bool ipv4 = load(Ipv4, rules.ipv4);
    bool ipv6 = load(Ipv6, rules.ipv6);
    return ipv4 && ipv6 && hooked(Ipv4) && hooked(Ipv6);
}

bool NetfilterRules::uninstall() {
    bool ipv4 = remove(Ipv4);
    bool ipv6 = remove(Ipv6);
    return ipv4 && ipv6;
}

}  // namespace tarnwick
