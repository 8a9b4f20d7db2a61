#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "data/list_codec.h"
#include "filter/rule_set.h"
#include "platform/file_access.h"

namespace tarnwick {

// What a load of the database keeps beside the rule set: the file's text and
// its sections (pieces of that text) while the load runs, the data date and
// the decoded ad path pattern section after it.
struct DatabaseTexts {
    std::string databaseRawText;
    std::vector<std::string_view> databaseSections;
    std::string dataDateText;
    std::string adPatternText;
};

// quenmira.db: data date, site list and ad path patterns, three scrambled
// sections joined by the word "quenmira".
class SignatureDatabase {
public:
    SignatureDatabase(FileAccess& files, const ListCodec& codec) : files_(files), codec_(codec) {}

    // Reads quenmira.db in the folder (which ends with its separator) and
    // the date: 0, or fault 1, 2 or 3.
    int beginLoad(const std::string& folder, DatabaseTexts& texts);
    // Site list and ad patterns into the rule set: 0, or fault 5 or 4.
    // Releases the file's text and its sections, whatever the outcome.
    int finishLoad(DatabaseTexts& texts, RuleSet& rules);

    // "数据库被破坏，请重新下载本软件N！"
    static std::string faultMessage(int fault);

private:
    int decodeRules(DatabaseTexts& texts, RuleSet& rules);

    FileAccess& files_;
    const ListCodec& codec_;
};

}  // namespace tarnwick
