#pragma once

#include <string>
#include <vector>

#include "app/app_state.h"
#include "data/list_codec.h"
#include "platform/file_access.h"

namespace tarnwick {

// Which custom list: white = 1, black = 2; any other value means black.
enum class ListKind : int { White = 1, Black = 2 };

struct CustomLists {
    std::vector<std::string> white;
    std::vector<std::string> black;
};

// The user's white and black lists in white.db and black.db.
class CustomRuleStore {
public:
    CustomRuleStore(FileAccess& files, const ListCodec& codec) : files_(files), codec_(codec) {}

    void loadAtStartup(AppState& state);
    CustomLists loadForWindow(AppState& state);
    // Rewrites the list's file (atomically) and rebuilds its in-memory text.
    // False when the file could not be written; the in-memory list holds the
    // new entries all the same.
    bool save(AppState& state, ListKind kind, const std::vector<std::string>& entries);

    static std::string fileName(ListKind kind);

private:
    FileAccess& files_;
    const ListCodec& codec_;
};

}  // namespace tarnwick
