#include "data/custom_rule_store.h"

#include <string_view>

namespace tarnwick {

namespace {

CustomHostList& listFor(AppState& state, ListKind kind) {
    return kind == ListKind::White ? state.rules.customWhiteText : state.rules.customBlackText;
}

// Loads one list file into its in-memory list, entry by entry, so a packet
// classified while a later entry is decoded already sees the earlier ones.
// An empty or missing file leaves the in-memory list as it was.
void loadList(FileAccess& files, const ListCodec& codec, AppState& state, ListKind kind,
              std::vector<std::string>* entries) {
    const std::string text = files.readWholeFile(state.appDir + CustomRuleStore::fileName(kind));
    if (text.empty()) return;
    CustomHostList& list = listFor(state, kind);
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

}  // namespace

std::string CustomRuleStore::fileName(ListKind kind) {
    return kind == ListKind::White ? "white.db" : "black.db";
}

void CustomRuleStore::loadAtStartup(AppState& state) {
    loadList(files_, codec_, state, ListKind::White, nullptr);
    loadList(files_, codec_, state, ListKind::Black, nullptr);
}

CustomLists CustomRuleStore::loadForWindow(AppState& state) {
    CustomLists lists;
    loadList(files_, codec_, state, ListKind::White, &lists.white);
    loadList(files_, codec_, state, ListKind::Black, &lists.black);
    return lists;
}

bool CustomRuleStore::save(AppState& state, ListKind kind, const std::vector<std::string>& entries) {
    CustomHostList& list = listFor(state, kind);
    list.clear();
    std::string fileText;
    for (const std::string& entry : entries) {
        list.append(entry);
        fileText += codec_.encode(files_.textForFile(entry));
        fileText += "\r\n";
    }
    return files_.writeWholeFile(state.appDir + fileName(kind), fileText);
}

}  // namespace tarnwick
