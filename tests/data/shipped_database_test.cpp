#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "app/app_state.h"
#include "data/signature_database.h"
#include "platform/linux/posix_files.h"

namespace tarnwick {
namespace {

// The database built from data/ passes the program's checks and holds the
// lists it was built from.
TEST(ShippedDatabase, LoadsAndBlocksFromItsLists) {
    const std::string path = TARNWICK_DATABASE_PATH;
    PosixFiles files;
    ListCodec codec;
    AppState state;
    state.appDir = path.substr(0, path.rfind('/') + 1);
    SignatureDatabase db(files, codec);
    ASSERT_EQ(db.beginLoad(state.appDir, state), 0);
    ASSERT_EQ(db.finishLoad(state, state.rules), 0);

    EXPECT_TRUE(std::regex_match(state.dataDateText, std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}")));
    EXPECT_GT(state.rules.siteListText.size(), 300000u);
    EXPECT_GT(state.rules.adPatterns.size(), 1000u);
    // One entry from each source list, and a pattern from the ad path rules.
    for (const char* host : {"0.fls.doubleclick.net", "000apple000.com", "25z5g623wpqpdwis.onion.to"})
        EXPECT_TRUE(state.rules.siteListText.contains(host)) << host;
    EXPECT_GE(state.rules.adPatterns.firstMatch("/page?x=1&ad_box_=2"), 0);
    EXPECT_EQ(state.rules.adPatterns.firstMatch("/index.html"), -1);
    // Every pattern is lowercase, or it could never match a request path.
    for (const std::string& p : state.rules.adPatterns.patterns())
        EXPECT_EQ(p.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos) << p;
}

}  // namespace
}  // namespace tarnwick
