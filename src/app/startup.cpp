#include "app/startup.h"

#include "data/custom_rule_store.h"
#include "data/signature_database.h"
#include "filter/classify.h"
#include "ui/tray_icon.h"

namespace tarnwick {

void failStartup(AppContext& ctx, Window& mainWindow, const std::string& message) {
    ctx.toolkit.messageBox(message, MakerTitle);
    ctx.os.openWebAddress(ctx.makerSite + MakerPagePath);
    mainWindow.close();
}

void runStartup(AppContext& ctx, Window& mainWindow, Settings& settings, BlockLogSink& blockLog) {
    AppState& state = ctx.state;

    // With an argument (autostart) the window starts hidden, with the
    // notification-area icon as its only sign; where the desktop has no
    // notification area it starts minimised instead, or nothing could open it.
    if (ctx.os.commandLineArguments().empty()) mainWindow.setVisible(true);
    else if (!ctx.toolkit.notificationAreaAvailable()) mainWindow.showMinimised();

    // Only a real instance can hold the lock: an ordinary user's process of
    // the same name, stopped or not, keeps nothing from starting.
    if (ctx.os.claimInstance() == InstanceClaim::HeldElsewhere) {
        ctx.toolkit.messageBox(AlreadyRunningMessage, MakerTitle);
        mainWindow.close();
        return;
    }

    const std::string separator = ctx.os.pathSeparator();
    state.appDir = ctx.os.programDirectory() + separator;
    state.configPath = state.appDir + separator + "Config.ini";

    settings.applyAutostartAtStart(mainWindow);

    for (const char* label : {"标签1", "标签2", "标签4"}) {
        mainWindow.setParent(label, "状态条1");
        mainWindow.setTop(label, 5);
    }

    SignatureDatabase database(ctx.os, ctx.codec);
    if (const int fault = database.beginLoad(state.appDir, state); fault != 0) {
        failStartup(ctx, mainWindow, SignatureDatabase::faultMessage(fault));
        return;
    }
    settings.applyUpdateAtStart(mainWindow);
    if (const int fault = database.finishLoad(state, state.rules); fault != 0) {
        failStartup(ctx, mainWindow, SignatureDatabase::faultMessage(fault));
        return;
    }
    // Matching needs only the site list's index; its text is never read again.
    state.rules.siteListText.releaseText();

    // A component that could not even be created counts as one whose
    // service will not install.
    PacketInterceptor* interceptor = state.interceptor.get();
    if (!interceptor || (!interceptor->isInstalled() && !interceptor->install(state.appDir + ProviderFileName))) {
        failStartup(ctx, mainWindow, InstallFailedMessage);
        return;
    }

    // The custom lists are in force before the first packet is decided.
    customRuleStore(ctx).loadAtStartup();

    const bool started = interceptor->start(
        [&ctx, &blockLog](const InterceptedConnection& connection, const InterceptedPacket& packet) {
            return onPacketIntercepted(ctx.state.rules, blockLog, [&ctx] { return ctx.os.localTime(); },
                                       connection, packet);
        });
    if (!started) {
        failStartup(ctx, mainWindow, StartFailedMessage);
        return;
    }

    ctx.os.holdFileSharingDenied(state.appDir + DatabaseFileName);
    mainWindow.showTrayIcon(trayIconBytes(), TrayTooltip);
    mainWindow.setStatusPartText("状态条1", 0, StatusTextPrefix + state.dataDateText);
}

}  // namespace tarnwick
