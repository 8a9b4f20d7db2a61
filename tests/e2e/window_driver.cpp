// The window of the service as the end-to-end tests drive it: the window's
// own code (its session over the service's socket, the main and rules
// windows' handlers) over the in-memory toolkit, served by a poll loop.
// Commands come on standard input, one a line:
//
//   add white|black TEXT      the rules window's "add", TEXT typed in
//   delete white|black N      the rules window's "delete" on entry N (from 0)
//   allow N | block N         the menu of log row N: the row's host on a list
//   lists                     prints both lists as the window has them, once
//                             every operation asked for has its answer
//   quit
//
// and what the window shows goes to standard output, one line each:
//
//   row TAB time TAB caller TAB content TAB status
//   box TAB title TAB text
//   list TAB white|black TAB entries joined by TAB
//   ready                     (the service's state has come: rows from now on)
//   closed                    (the main window closed; the driver ends)
//
//   window_driver SOCKET_PATH [/c]

#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "platform/linux/service/descriptor_loop.h"
#include "platform/linux/service/service_client.h"
#include "platform/linux/service/window_lock.h"
#include "platform/memory/memory_os_services.h"
#include "platform/memory/memory_toolkit.h"
#include "settings/settings.h"
#include "ui/forms.h"
#include "ui/main_window.h"
#include "ui/rules_window.h"
#include "window/service_window.h"

using namespace tarnwick;

namespace {

void printLine(const std::vector<std::string>& cells) {
    std::string line;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (i > 0) line += '\t';
        for (char c : cells[i]) line += (c == '\t' || c == '\n' || c == '\r') ? ' ' : c;
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

ListKind kindOf(const std::string& word) { return word == "white" ? ListKind::White : ListKind::Black; }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: window_driver SOCKET_PATH [/c]\n");
        return 2;
    }
    const std::string socketPath = argv[1];
    PollLoop loop;
    MemoryToolkit toolkit;
    MemoryOsServices os;
    if (argc > 2) os.arguments = {argv[2]};
    std::string dataDate;
    WindowLock lock;

    ServiceWindow::Options options;
    options.makerSite = "http://maker.invalid";
    options.dataDate = &dataDate;
    options.claimWindow = [&lock] {
        lock = claimWindowLock(::getenv("XDG_RUNTIME_DIR"), ::getenv("XDG_SESSION_ID"), ::geteuid());
        return lock.claim != WindowClaim::HeldElsewhere;
    };
    options.open = [&](SessionEvents events) {
        ServiceClientOutcome outcome = openServiceSession(socketPath, loop, std::move(events));
        ServiceOpening opening;
        opening.session = std::move(outcome.session);
        opening.reach = outcome.fault == ConnectFault::None           ? ServiceReach::Reached
                        : outcome.fault == ConnectFault::NotPermitted ? ServiceReach::NotPermitted
                                                                      : ServiceReach::NotRunning;
        return opening;
    };
    ServiceWindow window(toolkit, os, options);
    WindowBlockLog log;
    log.alsoTo = [](const BlockLogRow& row) { printLine({"row", row.time, row.caller, row.content, row.status}); };

    FormEvents events;
    events.created = [&](Window& w) {
        log.window = &w;
        window.start(w, log);
    };
    std::unique_ptr<Window> main = toolkit.loadWindow(mainWindowForm(options.makerSite), std::move(events));

    std::size_t boxesShown = 0;
    bool ready = false;
    auto report = [&] {
        if (!ready && window.session() && window.session()->state()) {
            ready = true;
            printLine({"ready"});
        }
        for (; boxesShown < toolkit.messages.size(); ++boxesShown)
            printLine({"box", toolkit.messages[boxesShown].title, toolkit.messages[boxesShown].text});
    };

    bool quit = false;
    bool listsAsked = false;
    std::string pending;
    auto command = [&](const std::string& line) {
        std::istringstream words(line);
        std::string verb;
        words >> verb;
        if (verb == "quit") {
            quit = true;
        } else if (verb == "add" || verb == "delete") {
            std::string list;
            words >> list;
            std::string rest;
            std::getline(words >> std::ws, rest);
            const ListPanel& panel = listPanel(kindOf(list));
            toolkit.modalScripts.push_back([&, verb, rest, panel](MemoryWindow& rules) {
                if (verb == "add") {
                    toolkit.inputAnswers.push_back({rest, nullptr});
                    rules.click(panel.addButton);
                } else {
                    rules.setListSelection(panel.listBox, std::stoi(rest));
                    rules.click(panel.deleteButton);
                }
            });
            window.openRulesWindow(*main);
        } else if (verb == "allow" || verb == "block") {
            std::size_t row = 0;
            words >> row;
            window.putHostOn(verb == "allow" ? ListKind::White : ListKind::Black, std::string(log.hosts().host(row)));
        } else if (verb == "lists") {
            listsAsked = true;
        }
    };
    auto printLists = [&] {
        {
            for (ListKind kind : {ListKind::White, ListKind::Black}) {
                std::vector<std::string> cells{"list", kind == ListKind::White ? "white" : "black"};
                if (ServiceSession* session = window.session()) {
                    const auto& entries = kind == ListKind::White ? session->lists().white : session->lists().black;
                    cells.insert(cells.end(), entries.begin(), entries.end());
                }
                printLine(cells);
            }
        }
    };
    loop.watchReadable(STDIN_FILENO, [&] {
        char bytes[4096];
        const ssize_t got = ::read(STDIN_FILENO, bytes, sizeof bytes);
        if (got <= 0) {
            quit = true;
            return;
        }
        pending.append(bytes, static_cast<std::size_t>(got));
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            command(line);
        }
    });

    report();
    while (!quit && !main->isClosed()) {
        loop.runOnce(1000);
        report();
        if (listsAsked && (!window.session() || window.session()->unanswered() == 0)) {
            listsAsked = false;
            printLists();
        }
    }
    loop.unwatchReadable(STDIN_FILENO);
    if (main->isClosed()) printLine({"closed"});
    return 0;
}
