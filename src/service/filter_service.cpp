#include "service/filter_service.h"

#include <cstdio>
#include <utility>

#include "app/startup.h"
#include "data/signature_database.h"
#include "filter/classify.h"
#include "settings/settings.h"

namespace tarnwick {

namespace {

CustomHostList& ruleListFor(AppState& state, ListKind kind) {
    return kind == ListKind::White ? state.rules.customWhiteText : state.rules.customBlackText;
}

void setRuleList(CustomHostList& list, const std::vector<std::string>& entries) {
    list.clear();
    for (const std::string& entry : entries) list.append(entry);
}

}  // namespace

FilterService::FilterService(OsServices& os, PacketInterceptorFactory createInterceptor)
    : os_(os), createInterceptor_(std::move(createInterceptor)) {}

FilterService::~FilterService() {
    // The interceptor calls back into the rules: it goes first.
    state_.interceptor.reset();
}

ServiceStart FilterService::fail(const std::string& message) {
    startupFault_ = message;
    std::fprintf(stderr, "tarnwickd: %s\n", message.c_str());
    return ServiceStart::Faulted;
}

CustomRuleStore FilterService::listStore() {
    return CustomRuleStore(os_, codec_, state_.appDir, state_.rules.customWhiteText, state_.rules.customBlackText);
}

std::string FilterService::autostartCommand() {
    return "\"" + state_.appDir + WindowProgramName + "\" /c";
}

ServiceStart FilterService::start() {
    if (started_) return startupFault_.empty() ? ServiceStart::Filtering : ServiceStart::Faulted;
    // Only a real instance can hold the lock: no ordinary user's process, of
    // whatever name, keeps the service from starting.
    if (os_.claimInstance() == InstanceClaim::HeldElsewhere) return ServiceStart::AlreadyRunning;
    started_ = true;

    const std::string separator = os_.pathSeparator();
    state_.appDir = os_.programDirectory() + separator;
    state_.configPath = state_.appDir + separator + "Config.ini";

    // The start entry is the machine's: one that is missing while the setting
    // is on is written again; one that names another place is left alone.
    autostart_ = os_.readIniItem(state_.configPath, ConfigSection, AutostartKey, "0") != "0";
    if (autostart_ && os_.readRunValue(RunValueName, "").empty())
        os_.writeRunValue(RunValueName, autostartCommand());

    SignatureDatabase database(os_, codec_);
    if (const int fault = database.beginLoad(state_.appDir, state_); fault != 0)
        return fail(SignatureDatabase::faultMessage(fault));
    state_.updateFlag = os_.readIniItem(state_.configPath, ConfigSection, UpdateKey, "1");
    updateNotice_ = state_.updateFlag != "0";
    if (const int fault = database.finishLoad(state_, state_.rules); fault != 0)
        return fail(SignatureDatabase::faultMessage(fault));
    // Matching needs only the site list's index; its text is never read again.
    state_.rules.siteListText.releaseText();
    std::string().swap(state_.adPatternText);

    state_.interceptor = createInterceptor_ ? createInterceptor_() : nullptr;
    PacketInterceptor* interceptor = state_.interceptor.get();
    if (!interceptor || (!interceptor->isInstalled() && !interceptor->install(state_.appDir + ProviderFileName)))
        return fail(InstallFailedMessage);

    // The custom lists are in force before the first packet is decided.
    lists_ = listStore().loadForWindow();

    const bool intercepting = interceptor->start(
        [this](const InterceptedConnection& connection, const InterceptedPacket& packet) {
            return onPacketIntercepted(state_.rules, *this, [this] { return os_.localTime(); }, connection,
                                       packet);
        });
    if (!intercepting) {
        state_.interceptor.reset();
        return fail(StartFailedMessage);
    }
    os_.holdFileSharingDenied(state_.appDir + DatabaseFileName);
    return ServiceStart::Filtering;
}

void FilterService::appendRow(const BlockLogRow& row) {
    if (rowReceiver_) rowReceiver_(row);
}

CustomLists FilterService::lists() { return lists_; }

ServiceState FilterService::state() {
    ServiceState now;
    now.startupFault = startupFault_;
    now.dataDate = state_.dataDateText;
    now.autostart = autostart_;
    now.updateNotice = updateNotice_;
    return now;
}

OperationOutcome FilterService::replaceList(ListKind kind, const std::vector<std::string>& entries) {
    if (!ready()) return OperationOutcome::Unavailable;
    std::vector<std::string>& kept = kind == ListKind::White ? lists_.white : lists_.black;
    if (!listStore().save(kind, entries)) {
        // Not stored: the rules go on with what the file holds, and so does
        // every window.
        setRuleList(ruleListFor(state_, kind), kept);
        return OperationOutcome::SaveFailed;
    }
    kept = entries;
    return OperationOutcome::Done;
}

OperationOutcome FilterService::putHostOn(ListKind kind, std::string_view host) {
    if (!ready()) return OperationOutcome::Unavailable;
    CustomRuleStore store = listStore();
    const bool stored = store.putHostOn(kind, host);
    // The files are the truth either way (both new, or both old).
    CustomLists now = store.loadForWindow();
    // An emptied file leaves the loaded rule list as it was: set both.
    setRuleList(state_.rules.customWhiteText, now.white);
    setRuleList(state_.rules.customBlackText, now.black);
    lists_ = std::move(now);
    return stored ? OperationOutcome::Done : OperationOutcome::SaveFailed;
}

OperationOutcome FilterService::changeSetting(ServiceSetting setting, bool on) {
    if (!ready()) return OperationOutcome::Unavailable;
    const char* value = on ? "1" : "0";
    if (setting == ServiceSetting::UpdateNotice) {
        if (!os_.writeIniItem(state_.configPath, ConfigSection, UpdateKey, value))
            return OperationOutcome::SaveFailed;
        state_.updateFlag = value;
        updateNotice_ = on;
        return OperationOutcome::Done;
    }
    if (!os_.writeIniItem(state_.configPath, ConfigSection, AutostartKey, value))
        return OperationOutcome::SaveFailed;
    autostart_ = on;
    if (!on) {
        os_.deleteRunValue(RunValueName);
        return OperationOutcome::Done;
    }
    if (os_.writeRunValue(RunValueName, autostartCommand()) == RunValueWrite::ProgramNotProtected)
        return OperationOutcome::AutostartNotProtected;
    return OperationOutcome::Done;
}

}  // namespace tarnwick
