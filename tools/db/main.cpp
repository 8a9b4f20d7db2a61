// tarnwick-db: builds the program's database from plain lists, shows what a
// data file holds, writes custom list files, runs the codec, and tells how
// the program would decide on a packet.

#include <cstdio>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "data/custom_rule_store.h"
#include "data/list_codec.h"
#include "data/signature_database.h"
#include "filter/classify.h"
#include "list_input.h"
#include "platform/memory/memory_files.h"
#include "tool_io.h"

namespace {

using namespace tarnwick;

constexpr int ExitOk = 0;
constexpr int ExitFailed = 1;  // bad input, a damaged file, a failed write
constexpr int ExitUsage = 2;   // bad arguments

constexpr std::string_view Usage = R"(usage: tarnwick-db COMMAND [ARGUMENTS]

Commands:
  build --date TEXT --sites FILE... --patterns FILE... -o OUT
      Writes the database OUT (quenmira.db). --sites and --patterns may be
      given several times; their lists are merged in the order given.
      A site list holds one entry per line: a name ("ads.example.com" or
      "*.example.com"), a hosts-file line ("0.0.0.0 name", "127.0.0.1 name"),
      an Adblock domain rule "||name^" (taken as "*.name"), a comment ("#"
      or "!") or a blank line. Names are lowercased, duplicates dropped, and
      local names of hosts files (localhost, ...) skipped.
      A pattern list holds one request path pattern per line (lowercased,
      duplicates dropped); comments ("#", "!") and blank lines are skipped.
      Input that the program would refuse is refused with its fault number.
  dump [--database] FILE
      For a database: its date, the numbers of sites and of patterns, then
      every site under "[sites]" and every pattern under "[patterns]"; a
      database that fails one of the program's checks gives its fault.
      For a custom list (white.db, black.db): its entries, one per line.
      FILE is read as a database when it is named quenmira.db, when
      --database is given, or when it holds the word "quenmira" (which no
      custom list holds); otherwise as a custom list.
  write-list OUT
      Writes a custom list file from the entries on standard input, one per
      line (blank lines skipped).
  encode
  decode
      Scrambles standard input, or reads it back, to standard output. The
      bytes are taken exactly as they come.
  classify [--dir DIR]
      Loads quenmira.db, white.db and black.db from DIR (default: the current
      directory) as the program does and decides on the packet text read from
      standard input (up to its first zero byte). Prints the decision (0 lets
      the packet go on, 3 stops it), a tab, "row" or "no-row", a tab, and the
      content of the log row.

Exit status: 0 on success, 1 on bad input or a damaged file, 2 on bad
arguments.
)";

void printError(const std::string& message) { std::fprintf(stderr, "tarnwick-db: %s\n", message.c_str()); }

int usageError(const std::string& message) {
    printError(message);
    std::fprintf(stderr, "Try \"tarnwick-db --help\".\n");
    return ExitUsage;
}

bool writeStdout(std::string_view bytes) { return db::writeStandardOutput(bytes); }

bool readInputFile(const std::string& path, std::string& out) { return db::readInputFile(path, out); }

bool readStdin(std::string& out) {
    if (db::readStandardInput(out)) return true;
    printError("cannot read standard input");
    return false;
}

bool isHelp(std::string_view arg) { return arg == "--help" || arg == "-h"; }

// "--name VALUE" or "--name=VALUE"; advances i past what it took.
bool takeOption(const std::vector<std::string>& args, std::size_t& i, std::string_view name, std::string& value,
                bool& missingValue) {
    const std::string& arg = args[i];
    if (arg == name) {
        if (i + 1 >= args.size()) {
            missingValue = true;
            return true;
        }
        value = args[++i];
        return true;
    }
    if (arg.size() > name.size() && arg.compare(0, name.size(), name) == 0 && arg[name.size()] == '=') {
        value = arg.substr(name.size() + 1);
        return true;
    }
    return false;
}

std::string faultText(int fault) {
    return "fault " + std::to_string(fault) + ": " + SignatureDatabase::faultMessage(fault);
}

// ---- build ----

// Reads list files line by line into entries, dropping duplicates. False
// (after printing every bad line) when a file cannot be read or a line is bad.
template <typename Parse>
bool readListFiles(const std::vector<std::string>& paths, Parse parse, std::vector<std::string>& entries) {
    std::unordered_set<std::string> seen;
    bool ok = true;
    for (const std::string& path : paths) {
        std::string text;
        if (!readInputFile(path, text)) {
            printError("cannot read " + path);
            ok = false;
            continue;
        }
        const std::vector<std::string_view> lines = db::splitLines(text);
        for (std::size_t n = 0; n < lines.size(); ++n) {
            db::LineResult line = parse(lines[n]);
            if (line.kind == db::LineResult::Kind::Error) {
                printError(path + ":" + std::to_string(n + 1) + ": " + line.error);
                ok = false;
                continue;
            }
            for (std::string& entry : line.entries)
                if (seen.insert(entry).second) entries.push_back(std::move(entry));
        }
    }
    return ok;
}

int commandBuild(const std::vector<std::string>& args) {
    std::string date, output;
    bool haveDate = false;
    std::vector<std::string> sitePaths, patternPaths;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string value;
        bool missing = false;
        if (takeOption(args, i, "--date", value, missing)) {
            date = value;
            haveDate = true;
        } else if (takeOption(args, i, "--sites", value, missing)) {
            sitePaths.push_back(value);
        } else if (takeOption(args, i, "--patterns", value, missing)) {
            patternPaths.push_back(value);
        } else if (takeOption(args, i, "-o", value, missing) || takeOption(args, i, "--output", value, missing)) {
            output = value;
        } else {
            return usageError("build: unknown argument \"" + args[i] + "\"");
        }
        if (missing) return usageError("build: " + args[i] + " needs a value");
    }
    if (!haveDate) return usageError("build: --date is missing");
    if (sitePaths.empty()) return usageError("build: --sites is missing");
    if (patternPaths.empty()) return usageError("build: --patterns is missing");
    if (output.empty()) return usageError("build: -o is missing");

    std::vector<std::string> sites, patterns;
    const bool sitesOk = readListFiles(sitePaths, db::parseSiteLine, sites);
    const bool patternsOk = readListFiles(patternPaths, db::parsePatternLine, patterns);
    if (!sitesOk || !patternsOk) return ExitFailed;

    std::string siteText;
    for (const std::string& s : sites) siteText += s + "|";
    std::string patternText;
    for (std::size_t i = 0; i < patterns.size(); ++i) patternText += (i ? "$" : "") + patterns[i];

    ListCodec codec;
    const std::string database = codec.encode(date) + "quenmira" + codec.encode(siteText) + "quenmira" +
                                 codec.encode(patternText);

    // The program's own load decides whether the result is acceptable.
    MemoryFiles check;
    check.files["quenmira.db"] = database;
    DatabaseTexts texts;
    RuleSet rules;
    SignatureDatabase loader(check, codec);
    int fault = loader.beginLoad("", texts);
    if (fault == 0) fault = loader.finishLoad(texts, rules);
    if (fault != 0) {
        printError("the program would refuse this database: " + faultText(fault));
        if (fault == 3) printError("the date \"" + date + "\" contains no \"-\"");
        if (fault == 5) printError("no site entry contains \".com\"");
        if (fault == 4) printError("there is no pattern");
        return ExitFailed;
    }
    if (rules.siteListText.text() != siteText || texts.adPatternText != patternText || texts.dataDateText != date) {
        printError("the database does not read back as written");
        return ExitFailed;
    }

    if (!db::programFiles()->writeWholeFile(output, database)) {
        printError("cannot write " + output);
        return ExitFailed;
    }
    std::printf("%s: date %s, %zu sites, %zu patterns\n", output.c_str(), date.c_str(), sites.size(), patterns.size());
    return ExitOk;
}

// ---- dump ----

std::string baseName(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

int commandDump(const std::vector<std::string>& args) {
    bool database = false;
    std::vector<std::string> files;
    for (const std::string& arg : args) {
        if (arg == "--database") database = true;
        else if (arg.rfind("--", 0) == 0) return usageError("dump: unknown argument \"" + arg + "\"");
        else files.push_back(arg);
    }
    if (files.size() != 1) return usageError("dump: expects one file");
    const std::string& path = files[0];
    std::string text;
    if (!readInputFile(path, text)) {
        printError("cannot read " + path);
        return ExitFailed;
    }
    // A damaged database may have lost its separators, or all its bytes: its
    // name alone makes it a database.
    if (baseName(path) == "quenmira.db" || text.find("quenmira") != std::string::npos) database = true;
    ListCodec codec;
    std::string out;
    if (database) {
        MemoryFiles memory;
        memory.files["quenmira.db"] = text;
        DatabaseTexts texts;
        RuleSet rules;
        SignatureDatabase loader(memory, codec);
        int fault = loader.beginLoad("", texts);
        if (fault == 0) fault = loader.finishLoad(texts, rules);
        if (fault != 0) {
            printError(path + ": " + faultText(fault));
            return ExitFailed;
        }
        const std::string& sites = rules.siteListText.text();
        std::vector<std::string_view> entries;
        std::size_t start = 0;
        while (start < sites.size()) {
            std::size_t end = sites.find('|', start);
            if (end == std::string::npos) end = sites.size();
            entries.push_back(std::string_view(sites).substr(start, end - start));
            start = end + 1;
        }
        const auto& patterns = rules.adPatterns.patterns();
        out += "date: " + texts.dataDateText + "\n";
        out += "sites: " + std::to_string(entries.size()) + "\n";
        out += "patterns: " + std::to_string(patterns.size()) + "\n";
        out += "[sites]\n";
        for (std::string_view e : entries) (out += e) += '\n';
        out += "[patterns]\n";
        for (const std::string& p : patterns) out += p + "\n";
    } else {
        // A custom list: one scrambled entry per CR LF line.
        MemoryFiles memory;
        memory.files["white.db"] = text;
        RuleSet rules;
        CustomRuleStore store(memory, codec, "", rules.customWhiteText, rules.customBlackText);
        // The entries in the system's code page, shown as UTF-8.
        const auto files = db::programFiles();
        for (const std::string& entry : store.loadForWindow().white) out += files->textFromFile(entry) + "\n";
    }
    return writeStdout(out) ? ExitOk : ExitFailed;
}

// ---- write-list ----

int commandWriteList(const std::vector<std::string>& args) {
    if (args.size() != 1) return usageError("write-list: expects one output file");
    std::string input;
    if (!readStdin(input)) return ExitFailed;
    std::vector<std::string> entries;
    const std::vector<std::string_view> lines = db::splitLines(input);
    for (std::size_t n = 0; n < lines.size(); ++n) {
        if (lines[n].find('\0') != std::string_view::npos) {
            printError("standard input:" + std::to_string(n + 1) + ": the line contains a zero byte");
            return ExitFailed;
        }
        if (!lines[n].empty()) entries.emplace_back(lines[n]);
    }
    ListCodec codec;
    const auto files = db::programFiles();
    std::string text;
    for (const std::string& entry : entries) text += codec.encode(files->textForFile(entry)) + "\r\n";
    if (!files->writeWholeFile(args[0], text)) {
        printError("cannot write " + args[0]);
        return ExitFailed;
    }
    return ExitOk;
}

// ---- encode, decode ----

int commandCodec(bool encode, const std::vector<std::string>& args) {
    if (!args.empty()) return usageError(std::string(encode ? "encode" : "decode") + ": takes no arguments");
    std::string input;
    if (!readStdin(input)) return ExitFailed;
    ListCodec codec;
    if (encode) {
        if (input.find('\0') != std::string::npos) {
            printError("encode: the input contains a zero byte, which no text can hold");
            return ExitFailed;
        }
        return writeStdout(codec.encode(input)) ? ExitOk : ExitFailed;
    }
    return writeStdout(codec.decode(input)) ? ExitOk : ExitFailed;
}

// ---- classify ----

int commandClassify(const std::vector<std::string>& args) {
    std::string dir = ".";
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string value;
        bool missing = false;
        if (!takeOption(args, i, "--dir", value, missing)) return usageError("classify: unknown argument \"" + args[i] + "\"");
        if (missing) return usageError("classify: --dir needs a value");
        dir = value;
    }
    if (dir.empty()) return usageError("classify: --dir needs a value");
    std::string packet;
    if (!readStdin(packet)) return ExitFailed;
    const std::size_t zero = packet.find('\0');
    if (zero != std::string::npos) packet.resize(zero);

    const auto files = db::programFiles();
    ListCodec codec;
    const std::string folder = dir.back() == '/' || dir.back() == '\\' ? dir : dir + "/";
    DatabaseTexts texts;
    RuleSet rules;
    SignatureDatabase database(*files, codec);
    int fault = database.beginLoad(folder, texts);
    if (fault == 0) fault = database.finishLoad(texts, rules);
    if (fault != 0) {
        printError(folder + "quenmira.db: " + faultText(fault));
        return ExitFailed;
    }
    CustomRuleStore(*files, codec, folder, rules.customWhiteText, rules.customBlackText).loadAtStartup();

    const Verdict verdict = classifyPacket(rules, packet);
    const std::string line = std::to_string(static_cast<int>(verdict.decision)) + "\t" +
                             (verdict.writesRow ? "row" : "no-row") + "\t" + verdict.content + "\n";
    return writeStdout(line) ? ExitOk : ExitFailed;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args = db::toolArguments(argc, argv);
    if (args.empty()) {
        std::fputs(Usage.data(), stderr);
        return ExitUsage;
    }
    for (const std::string& arg : args) {
        if (isHelp(arg) || args.front() == "help") {
            writeStdout(Usage);
            return ExitOk;
        }
    }
    const std::string command = args.front();
    args.erase(args.begin());
    if (command == "build") return commandBuild(args);
    if (command == "dump") return commandDump(args);
    if (command == "write-list") return commandWriteList(args);
    if (command == "encode") return commandCodec(true, args);
    if (command == "decode") return commandCodec(false, args);
    if (command == "classify") return commandClassify(args);
    return usageError("unknown command \"" + command + "\"");
}
