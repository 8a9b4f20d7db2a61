/*
 * Builds a whole Program over the in-memory toolkit, OS services and interceptor script. All of
 * them write to one shared call log, so tests can check the order of calls across them. The
 * constructor places a valid database in the program directory, sets the maker site and collects
 * every row the program reports. start creates and starts the program, and packet feeds a GET
 * request to the interceptor and returns its decision.
 */
#pragma once

// A whole program over the in-memory platform, with one call log shared by
// toolkit, windows, services and interceptor, and a small signature database.

#include <memory>
#include <string>
#include <vector>

#include "app/program.h"
#include "data/list_codec.h"
#include "platform/memory/memory_interceptor.h"
#include "platform/memory/memory_os_services.h"
#include "platform/memory/memory_toolkit.h"

namespace tarnwick::testing {

// The date also appears in the status bar text that the startup test expects.
inline const std::string FixtureDataDate = "2026-04-01";
inline const std::string FixtureSiteList = "bad.example|*.ads.example|tracker.com|";
inline const std::string FixtureAdPatterns = "/ads/$/banner";

// quenmira.db from three plain sections.
inline std::string makeDatabase(const std::string& date, const std::string& sites, const std::string& patterns) {
    // The encoded sections are joined by the literal separator; a failure case joins them with
    // capitals instead.
    ListCodec codec;
    return codec.encode(date) + "quenmira" + codec.encode(sites) + "quenmira" + codec.encode(patterns);
}

// One scrambled entry per line, as the rules window stores a list.
inline std::string makeListFile(const std::vector<std::string>& entries) {
    ListCodec codec;
    std::string text;
    // Every line, the last one included, ends in CRLF.
    for (const auto& e : entries) text += codec.encode(e) + "\r\n";
    return text;
}

// A minimal HTTP/1.1 request with only a Host header, ended by a blank line.
inline std::string getRequest(const std::string& host, const std::string& path = "/") {
    return "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
}

struct ProgramFixture {
    MemoryToolkit toolkit;
    MemoryOsServices os;
    std::shared_ptr<MemoryInterceptorScript> interceptor = std::make_shared<MemoryInterceptorScript>();
    SharedCallLog log = std::make_shared<CallLog>();
    ProgramOptions options;
    std::vector<BlockLogRow> rows;  // what options.onRow received
    std::unique_ptr<Program> program;

    static constexpr const char* Site = "http://maker.test";

    ProgramFixture() {
        toolkit.log = log;
        os.log = log;
        interceptor->log = log;
        os.arguments = {};
        os.directory = "/opt/tw";
        os.fileName = "blocker";
        os.files.files[path("quenmira.db")] = makeDatabase(FixtureDataDate, FixtureSiteList, FixtureAdPatterns);
        options.makerSite = Site;
        options.onRow = [this](const BlockLogRow& row) { rows.push_back(row); };
    }

    std::string path(const std::string& name) const { return os.directory + "/" + name; }
    // The doubled slash matches the configPath that the startup test expects from the program.
    std::string configPath() const { return os.directory + "//Config.ini"; }
    void setIni(const std::string& key, const std::string& value) {
        os.ini[MemoryOsServices::iniKey(configPath(), "quenmira", key)] = value;
    }
    std::string ini(const std::string& key) const {
        const auto found = os.ini.find(MemoryOsServices::iniKey(configPath(), "quenmira", key));
        // A missing key reads as <missing>, so a test can tell it apart from an empty value.
        return found == os.ini.end() ? std::string("<missing>") : found->second;
    }

    // Creates the program and loads its main window (the startup runs).
    MemoryWindow& start() {
        program = std::make_unique<Program>(toolkit, os, memoryInterceptorFactory(interceptor), options);
        program->start();
        return mainWindow();
    }
    MemoryWindow& mainWindow() { return *toolkit.findWindow("MainWindow"); }
    AppState& state() { return program->state(); }

    // Empty when nothing handles packets, as after the program is gone.
    std::optional<Decision> packet(const std::string& host, const std::string& path = "/") {
        return interceptor->raise(getRequest(host, path));
    }
};

}  // namespace tarnwick::testing
