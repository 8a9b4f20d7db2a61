#include "data/custom_rule_store.h"

#include <algorithm>
#include <optional>
#include <string_view>

namespace tarnwick {

namespace {

// Loads one list file into its list in force, entry by entry, so a packet
// classified while a later entry is decoded already sees the earlier ones.
// An empty or missing file leaves the list as it was.
void loadList(FileAccess& files, const ListCodec& codec, const std::string& path, CustomHostList& list,
              std::vector<std::string>* entries) {
    const std::string text = files.readWholeFile(path);
    if (text.empty()) return;
    list.clear();
    const std::string_view all(text);
    std::size_t start = 0;
    while (start < all.size()) {
        std::size_t end = all.find("\r\n", start);
        if (end == std::string_view::npos) end = all.size();
        const std::string_view line = all.substr(start, end - start);
        start = end + 2;
        if (line.empty()) continue;
        // A damaged line still counts as an entry: the bytes before the damage.
        std::string entry = files.textFromFile(codec.decode(line));
        list.append(entry);
        if (entries) entries->push_back(std::move(entry));
    }
}

// A list file's text: each entry scrambled, followed by CR LF.
std::string fileTextOf(FileAccess& files, const ListCodec& codec, const std::vector<std::string>& entries) {
    std::string text;
    for (const std::string& entry : entries) {
        text += codec.encode(files.textForFile(entry));
        text += "\r\n";
    }
    return text;
}

void setList(CustomHostList& list, const std::vector<std::string>& entries) {
    list.clear();
    for (const std::string& entry : entries) list.append(entry);
}

// The undo file: a first line that names it, then the old white.db and the
// old black.db, each as its length in decimal on a line of its own followed
// by its bytes. Written whole (atomically) or not at all.
constexpr std::string_view UndoHeader = "tarnwick lists undo\n";

struct OldPair {
    std::string white;
    std::string black;
};

std::string undoText(const OldPair& old) {
    std::string text(UndoHeader);
    for (const std::string* file : {&old.white, &old.black}) {
        text += std::to_string(file->size());
        text += '\n';
        text += *file;
    }
    return text;
}

// One length line and the bytes it counts, taken off the front of `text`.
std::optional<std::string> takeCounted(std::string_view& text) {
    const std::size_t newline = text.find('\n');
    if (newline == std::string_view::npos || newline == 0 || newline > 12) return std::nullopt;
    std::size_t length = 0;
    for (std::size_t i = 0; i < newline; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        length = length * 10 + static_cast<std::size_t>(text[i] - '0');
    }
    text.remove_prefix(newline + 1);
    if (length > text.size()) return std::nullopt;
    std::string bytes(text.substr(0, length));
    text.remove_prefix(length);
    return bytes;
}

std::optional<OldPair> readUndo(std::string_view text) {
    if (!text.starts_with(UndoHeader)) return std::nullopt;
    text.remove_prefix(UndoHeader.size());
    auto white = takeCounted(text);
    if (!white) return std::nullopt;
    auto black = takeCounted(text);
    if (!black || !text.empty()) return std::nullopt;
    return OldPair{std::move(*white), std::move(*black)};
}

}  // namespace

CustomLists withHostOn(CustomLists lists, ListKind to, std::string_view host) {
    const bool toWhite = to == ListKind::White;
    std::vector<std::string>& onto = toWhite ? lists.white : lists.black;
    std::vector<std::string>& off = toWhite ? lists.black : lists.white;
    std::erase_if(off, [&](const std::string& entry) { return customEntryMatchesHost(entry, host); });
    const bool held = std::any_of(onto.begin(), onto.end(),
                                  [&](const std::string& entry) { return customEntryMatchesHost(entry, host); });
    if (!held && !host.empty()) onto.emplace_back(host);
    return lists;
}

std::string CustomRuleStore::fileName(ListKind kind) {
    return kind == ListKind::White ? "white.db" : "black.db";
}

bool CustomRuleStore::finishInterruptedChange() {
    const std::string undoPath = folder_ + UndoFileName;
    const std::string text = files_.readWholeFile(undoPath);
    if (text.empty()) return true;
    // A damaged record cannot be put back; the lists stay as they are.
    if (const std::optional<OldPair> old = readUndo(text)) {
        if (!files_.writeWholeFile(folder_ + fileName(ListKind::White), old->white)) return false;
        if (!files_.writeWholeFile(folder_ + fileName(ListKind::Black), old->black)) return false;
    }
    return files_.removeFile(undoPath);
}

void CustomRuleStore::loadAtStartup() {
    finishInterruptedChange();
    loadList(files_, codec_, folder_ + fileName(ListKind::White), white_, nullptr);
    loadList(files_, codec_, folder_ + fileName(ListKind::Black), black_, nullptr);
}

CustomLists CustomRuleStore::loadForWindow() {
    finishInterruptedChange();
    CustomLists lists;
    loadList(files_, codec_, folder_ + fileName(ListKind::White), white_, &lists.white);
    loadList(files_, codec_, folder_ + fileName(ListKind::Black), black_, &lists.black);
    return lists;
}

bool CustomRuleStore::save(ListKind kind, const std::vector<std::string>& entries) {
    CustomHostList& list = inForce(kind);
    list.clear();
    std::string fileText;
    for (const std::string& entry : entries) {
        list.append(entry);
        fileText += codec_.encode(files_.textForFile(entry));
        fileText += "\r\n";
    }
    return files_.writeWholeFile(folder_ + fileName(kind), fileText);
}

bool CustomRuleStore::saveBoth(const CustomLists& lists) {
    // Encoding dispatches pending events; everything after it runs without.
    const std::string newWhite = fileTextOf(files_, codec_, lists.white);
    const std::string newBlack = fileTextOf(files_, codec_, lists.black);

    const std::string whitePath = folder_ + fileName(ListKind::White);
    const std::string blackPath = folder_ + fileName(ListKind::Black);
    const std::string undoPath = folder_ + UndoFileName;
    const OldPair old{files_.readWholeFile(whitePath), files_.readWholeFile(blackPath)};

    if (!files_.writeWholeFile(undoPath, undoText(old))) return false;
    if (!files_.writeWholeFile(whitePath, newWhite)) {
        files_.removeFile(undoPath);
        return false;
    }
    if (!files_.writeWholeFile(blackPath, newBlack)) {
        // Back to the old pair; where even that fails, the undo file stays
        // and the next load puts the old pair back.
        if (files_.writeWholeFile(whitePath, old.white)) files_.removeFile(undoPath);
        return false;
    }
    if (!files_.removeFile(undoPath)) {
        // Left there, it would take the change back at the next load: the
        // change is taken back now, so that what is reported holds.
        if (files_.writeWholeFile(whitePath, old.white) && files_.writeWholeFile(blackPath, old.black))
            files_.removeFile(undoPath);
        return false;
    }
    setList(white_, lists.white);
    setList(black_, lists.black);
    return true;
}

bool CustomRuleStore::putHostOn(ListKind to, std::string_view host) {
    // Until an interrupted change is finished, the files may not be a pair.
    if (!finishInterruptedChange()) return false;
    const CustomLists before = loadForWindow();
    const CustomLists after = withHostOn(before, to, host);
    if (after.white == before.white && after.black == before.black) return true;
    return saveBoth(after);
}

}  // namespace tarnwick
