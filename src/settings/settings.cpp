#include "settings/settings.h"

#include "settings/update_checker.h"

namespace tarnwick {

std::string autostartCommand(const AppState& state, OsServices& os) {
    return "\"" + state.appDir + os.programFileName() + "\" /c";
}

void Settings::applyAutostartAtStart(Window& window) {
    const std::string value = ctx_.os.readIniItem(ctx_.state.configPath, ConfigSection, AutostartKey, "0");
    if (value == "0") {
        window.setChecked(AutostartCheckBox, false);
        return;
    }
    window.setChecked(AutostartCheckBox, true);
    // A value that names another place is the user's business: only an
    // empty one is repaired.
    if (ctx_.os.readRunValue(RunValueName, "").empty())
        ctx_.os.writeRunValue(RunValueName, autostartCommand(ctx_.state, ctx_.os));
}

void Settings::applyUpdateAtStart(Window& window) {
    ctx_.state.updateFlag = ctx_.os.readIniItem(ctx_.state.configPath, ConfigSection, UpdateKey, "1");
    if (ctx_.state.updateFlag == "0") {
        window.setChecked(UpdateCheckBox, false);
        return;
    }
    window.setChecked(UpdateCheckBox, true);
    window.setTimerInterval(UpdateTimer, UpdateTimerInterval);
}

void Settings::onAutostartClicked(Window& window) {
    if (window.isChecked(AutostartCheckBox)) {
        ctx_.os.writeIniItem(ctx_.state.configPath, ConfigSection, AutostartKey, "1");
        if (ctx_.os.writeRunValue(RunValueName, autostartCommand(ctx_.state, ctx_.os)) ==
            RunValueWrite::ProgramNotProtected)
            ctx_.toolkit.messageBox(AutostartNotProtectedMessage, MakerTitle);
    } else {
        ctx_.os.writeIniItem(ctx_.state.configPath, ConfigSection, AutostartKey, "0");
        ctx_.os.deleteRunValue(RunValueName);
    }
}

void Settings::onUpdateClicked(Window& window) {
    // The timer is left alone: the change counts from the next start.
    const std::string value = window.isChecked(UpdateCheckBox) ? "1" : "0";
    ctx_.os.writeIniItem(ctx_.state.configPath, ConfigSection, UpdateKey, value);
    ctx_.state.updateFlag = value;
}

}  // namespace tarnwick
