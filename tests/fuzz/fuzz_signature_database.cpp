// quenmira.db as a crash or another program may have left it: both halves of
// the load, then a packet classified against whatever was loaded.

#include <cstddef>
#include <cstdint>
#include <string>

#include "app/app_state.h"
#include "data/signature_database.h"
#include "filter/classify.h"
#include "fuzz_check.h"
#include "platform/memory/memory_files.h"

using namespace tarnwick;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    MemoryFiles files;
    files.files["/p/quenmira.db"] = std::string(reinterpret_cast<const char*>(data), size);
    ListCodec codec;
    SignatureDatabase database(files, codec);
    AppState state;
    state.appDir = "/p/";

    const int begun = database.beginLoad(state.appDir, state);
    FUZZ_CHECK(begun == 0 || begun == 1 || begun == 2 || begun == 3);
    FUZZ_CHECK(begun == 0 || !SignatureDatabase::faultMessage(begun).empty());
    if (size == 0) FUZZ_CHECK(begun == 1);
    if (begun != 0) return 0;
    FUZZ_CHECK(state.databaseSections.size() == 3);
    FUZZ_CHECK(state.dataDateText.find('-') != std::string::npos);

    const int finished = database.finishLoad(state, state.rules);
    FUZZ_CHECK(finished == 0 || finished == 4 || finished == 5);
    // The file's text is given back whatever the outcome.
    FUZZ_CHECK(state.databaseRawText.empty() && state.databaseSections.empty());
    FUZZ_CHECK(finished == 0 || !SignatureDatabase::faultMessage(finished).empty());
    if (finished != 0) return 0;
    FUZZ_CHECK(state.rules.siteListText.text().find(".com") != std::string::npos);
    FUZZ_CHECK(state.rules.adPatterns.size() > 0);

    const Verdict verdict =
        classifyPacket(state.rules, "GET /ads/banner.gif HTTP/1.1\r\nHost: www.example.com\r\n\r\n");
    FUZZ_CHECK(verdict.decision == Decision::Pass || verdict.writesRow);
    return 0;
}
