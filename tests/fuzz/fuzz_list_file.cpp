// white.db and black.db as a crash or another program may have left them:
// the load, then a save of what was loaded and a second load, which must
// give the same entries (a damaged line that decoded to nothing is the one
// entry that does not come back: an empty line is no entry).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "data/custom_rule_store.h"
#include "fuzz_check.h"
#include "platform/memory/memory_files.h"

using namespace tarnwick;

namespace {

// The store of the lists in state.appDir, which fills the state's lists in force.
CustomRuleStore storeFor(FileAccess& files, const ListCodec& codec, AppState& state) {
    return CustomRuleStore(files, codec, state.appDir, state.rules.customWhiteText, state.rules.customBlackText);
}


std::vector<std::string> withoutEmpty(const std::vector<std::string>& entries) {
    std::vector<std::string> kept;
    for (const std::string& entry : entries)
        if (!entry.empty()) kept.push_back(entry);
    return kept;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    MemoryFiles files;
    files.files["/p/white.db"] = bytes;
    files.files["/p/black.db"] = bytes.substr(size / 2);
    ListCodec codec;
    AppState state;
    state.appDir = "/p/";

    const CustomLists loaded = storeFor(files, codec, state).loadForWindow();
    FUZZ_CHECK(state.rules.customWhiteText.size() == loaded.white.size());
    FUZZ_CHECK(state.rules.customBlackText.size() == loaded.black.size());
    for (const std::string& entry : loaded.white) FUZZ_CHECK(entry.find_first_of('\0') == std::string::npos);

    FUZZ_CHECK(storeFor(files, codec, state).save(ListKind::White, loaded.white));
    FUZZ_CHECK(storeFor(files, codec, state).save(ListKind::Black, loaded.black));
    AppState again;
    again.appDir = "/p/";
    const CustomLists reloaded = storeFor(files, codec, again).loadForWindow();
    FUZZ_CHECK(reloaded.white == withoutEmpty(loaded.white));
    FUZZ_CHECK(reloaded.black == withoutEmpty(loaded.black));
    FUZZ_CHECK(again.rules.customWhiteText.text() == state.rules.customWhiteText.text());
    return 0;
}
