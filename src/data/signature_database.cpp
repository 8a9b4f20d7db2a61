#include "data/signature_database.h"

#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick {

namespace {

constexpr std::string_view SectionSeparator = "quenmira";

// Every piece between separators, a last empty one included: pieces of the
// text itself, no copies.
std::vector<std::string_view> splitSections(std::string_view text) {
    std::vector<std::string_view> pieces;
    if (text.empty()) return pieces;
    std::size_t start = 0;
    for (;;) {
        const std::size_t found = text.find(SectionSeparator, start);
        if (found == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, found - start));
        start = found + SectionSeparator.size();
    }
}

// The patterns between "$" signs. Empty pieces are dropped: an empty pattern
// would occur in every path and block every request with a path.
std::vector<std::string> splitPatterns(std::string_view text) {
    std::vector<std::string> patterns;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('$', start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) patterns.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return patterns;
}

}  // namespace

int SignatureDatabase::beginLoad(AppState& state) {
    state.databaseRawText = files_.readWholeFile(state.appDir + "quenmira.db");
    if (state.databaseRawText.empty()) return 1;
    state.databaseSections = splitSections(state.databaseRawText);
    if (state.databaseSections.size() != 3) return 2;
    state.dataDateText = codec_.decode(state.databaseSections[0]);
    if (state.dataDateText.find('-') == std::string::npos) return 3;
    return 0;
}

int SignatureDatabase::finishLoad(AppState& state) {
    // Only after a beginLoad that passed; anything else is the damage that
    // beginLoad would have found.
    if (state.databaseSections.size() != 3) return state.databaseRawText.empty() ? 1 : 2;
    const int fault = decodeRules(state);
    // Nothing reads the file's text or its sections after the load: give
    // their memory back (assigning an empty text would keep the buffer).
    std::vector<std::string_view>().swap(state.databaseSections);
    std::string().swap(state.databaseRawText);
    return fault;
}

int SignatureDatabase::decodeRules(AppState& state) {
    // The decoded site list is the text the index refers to: it moves into
    // the rule set as it is.
    std::string sites = codec_.decode(state.databaseSections[1]);
    const bool hasCom = sites.find(".com") != std::string::npos;
    state.rules.siteListText.assign(std::move(sites));
    if (!hasCom) return 5;

    state.adPatternText = codec_.decode(state.databaseSections[2]);
    std::vector<std::string> patterns = splitPatterns(state.adPatternText);
    const bool none = patterns.empty();
    state.rules.adPatterns.assign(std::move(patterns));
    if (none) return 4;
    return 0;
}

std::string SignatureDatabase::faultMessage(int fault) {
    if (fault < 1 || fault > 5) return {};
    return "数据库被破坏，请重新下载本软件" + std::to_string(fault) + "！";
}

}  // namespace tarnwick
