#pragma once

#include <string>

#include "app/app_state.h"
#include "data/list_codec.h"
#include "platform/file_access.h"

namespace tarnwick {

// quenmira.db: data date, site list and ad path patterns, three scrambled
// sections joined by the word "quenmira".
class SignatureDatabase {
public:
    SignatureDatabase(FileAccess& files, const ListCodec& codec) : files_(files), codec_(codec) {}

    // Reads the file and the date: 0, or fault 1, 2 or 3.
    int beginLoad(AppState& state);
    // Site list and ad patterns: 0, or fault 5 or 4. Releases the file's
    // text and its sections, whatever the outcome.
    int finishLoad(AppState& state);

    // "数据库被破坏，请重新下载本软件N！"
    static std::string faultMessage(int fault);

private:
    int decodeRules(AppState& state);

    FileAccess& files_;
    const ListCodec& codec_;
};

}  // namespace tarnwick
