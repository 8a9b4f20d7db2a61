#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "data/list_codec.h"
#include "filter/rule_set.h"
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

// The user's white and black lists in white.db and black.db, in a folder
// (named with its trailing separator), and the lists in force that the
// classifier reads (`white`, `black`), which the store fills.
class CustomRuleStore {
public:
    CustomRuleStore(FileAccess& files, const ListCodec& codec, std::string folder, CustomHostList& white,
                    CustomHostList& black)
        : files_(files), codec_(codec), folder_(std::move(folder)), white_(white), black_(black) {}

    // Both loads first finish a change of both lists that was cut short
    // (see saveBoth). Each list in force is filled entry by entry, so that a
    // packet judged while a later entry is decoded sees the earlier ones; an
    // empty or missing file leaves it as it was.
    void loadAtStartup();
    CustomLists loadForWindow();
    // Rewrites the list's file (atomically) and rebuilds its list in force.
    // False when the file could not be written; the list in force holds the
    // new entries all the same.
    bool save(ListKind kind, const std::vector<std::string>& entries);

    // Stores both lists as one change: afterwards both files hold the new
    // lists, or, after a failure, both hold the old ones. The old pair is
    // kept in UndoFileName while the two files are replaced; a crash between
    // them leaves it there, and the next load puts the old pair back. The
    // lists in force take the new entries only when the change was stored.
    bool saveBoth(const CustomLists& lists);

    // Puts the host on one list and takes it off the other (withHostOn), as
    // one change of both files, read from the files as they are. Nothing is
    // written when the lists are that way already. False when the change
    // could not be stored; the lists, on disk and in memory, are then the
    // old ones.
    bool putHostOn(ListKind to, std::string_view host);

    static std::string fileName(ListKind kind);
    static constexpr const char* UndoFileName = "lists.undo";

private:
    // Puts back the old pair of an interrupted saveBoth, if there is one.
    // False when one is left that could not be put back.
    bool finishInterruptedChange();
    CustomHostList& inForce(ListKind kind) { return kind == ListKind::White ? white_ : black_; }

    FileAccess& files_;
    const ListCodec& codec_;
    std::string folder_;
    CustomHostList& white_;
    CustomHostList& black_;
};

}  // namespace tarnwick
