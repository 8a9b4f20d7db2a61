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

int SignatureDatabase::beginLoad(const std::string& folder, DatabaseTexts& texts) {
    texts.databaseRawText = files_.readWholeFile(folder + "quenmira.db");
    if (texts.databaseRawText.empty()) return 1;
    texts.databaseSections = splitSections(texts.databaseRawText);
    if (texts.databaseSections.size() != 3) return 2;
    texts.dataDateText = codec_.decode(texts.databaseSections[0]);
    if (texts.dataDateText.find('-') == std::string::npos) return 3;
    return 0;
}

int SignatureDatabase::finishLoad(DatabaseTexts& texts, RuleSet& rules) {
    // Only after a beginLoad that passed; anything else is the damage that
    // beginLoad would have found.
    if (texts.databaseSections.size() != 3) return texts.databaseRawText.empty() ? 1 : 2;
    const int fault = decodeRules(texts, rules);
    // Nothing reads the file's text or its sections after the load: give
    // their memory back (assigning an empty text would keep the buffer).
    std::vector<std::string_view>().swap(texts.databaseSections);
    std::string().swap(texts.databaseRawText);
    return fault;
}

int SignatureDatabase::decodeRules(DatabaseTexts& texts, RuleSet& rules) {
    // The decoded site list is the text the index refers to: it moves into
    // the rule set as it is.
    std::string sites = codec_.decode(texts.databaseSections[1]);
    const bool hasCom = sites.find(".com") != std::string::npos;
    rules.siteListText.assign(std::move(sites));
    if (!hasCom) return 5;

    texts.adPatternText = codec_.decode(texts.databaseSections[2]);
    std::vector<std::string> patterns = splitPatterns(texts.adPatternText);
    const bool none = patterns.empty();
    rules.adPatterns.assign(std::move(patterns));
    if (none) return 4;
    return 0;
}

std::string SignatureDatabase::faultMessage(int fault) {
    if (fault < 1 || fault > 5) return {};
    return "数据库被破坏，请重新下载本软件" + std::to_string(fault) + "！";
}

}  // namespace tarnwick
