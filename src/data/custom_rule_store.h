#pragma once

#include <string>
#include <string_view>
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

// The lists after a site has been put on one of them (`to`) from a log row:
// the host is added at the end of that list unless an entry there already
// matches it, and every entry of the other list that matches it (the host
// itself or its "*." form, letters in any case) is taken off. Nothing else
// changes, the order of the entries included.
CustomLists withHostOn(CustomLists lists, ListKind to, std::string_view host);

// The user's white and black lists in white.db and black.db.
class CustomRuleStore {
public:
    CustomRuleStore(FileAccess& files, const ListCodec& codec) : files_(files), codec_(codec) {}

    // Both loads first finish a change of both lists that was cut short
    // (see saveBoth).
    void loadAtStartup(AppState& state);
    CustomLists loadForWindow(AppState& state);
    // Rewrites the list's file (atomically) and rebuilds its in-memory text.
    // False when the file could not be written; the in-memory list holds the
    // new entries all the same.
    bool save(AppState& state, ListKind kind, const std::vector<std::string>& entries);

    // Stores both lists as one change: afterwards both files hold the new
    // lists, or, after a failure, both hold the old ones. The old pair is
    // kept in UndoFileName while the two files are replaced; a crash between
    // them leaves it there, and the next load puts the old pair back. The
    // in-memory lists take the new entries only when the change was stored.
    bool saveBoth(AppState& state, const CustomLists& lists);

    // Puts the host on one list and takes it off the other (withHostOn), as
    // one change of both files, read from the files as they are. Nothing is
    // written when the lists are that way already. False when the change
    // could not be stored; the lists, on disk and in memory, are then the
    // old ones.
    bool putHostOn(AppState& state, ListKind to, std::string_view host);

    static std::string fileName(ListKind kind);
    static constexpr const char* UndoFileName = "lists.undo";

private:
    // Puts back the old pair of an interrupted saveBoth, if there is one.
    // False when one is left that could not be put back.
    bool finishInterruptedChange(AppState& state);

    FileAccess& files_;
    const ListCodec& codec_;
};

}  // namespace tarnwick
