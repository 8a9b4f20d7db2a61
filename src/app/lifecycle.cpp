#include "app/lifecycle.h"

namespace tarnwick {

void initAppState(AppState& state, const PacketInterceptorFactory& createInterceptor) {
    state.appDir.clear();
    state.rules = RuleSet{};
    state.configPath.clear();
    state.updateFlag.clear();
    state.databaseRawText.clear();
    state.databaseSections.clear();
    state.dataDateText.clear();
    state.adPatternText.clear();
    state.updateTickCount = 0;
    state.interceptor = createInterceptor ? createInterceptor() : nullptr;
}

void releaseAppState(AppState& state) {
    state.appDir = {};
    state.configPath = {};
    state.updateFlag = {};
    state.databaseRawText = {};
    state.databaseSections = {};
    state.dataDateText = {};
    state.adPatternText = {};
    state.rules = RuleSet{};
    state.interceptor.reset();
}

}  // namespace tarnwick
