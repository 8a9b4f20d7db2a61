/*
 * Applies and stores the autostart and update-notice settings. At start each is read from the
 * configuration file and shown on its check box; a click writes the box's new state back, and for
 * autostart also the run value.
 */
#include "settings/settings.h"

#include "settings/maker_site.h"
#include "settings/update_checker.h"

namespace tarnwick {

std::string autostartCommand(const std::string& appDir, OsServices& os) {
    // The quotes keep a path with spaces as one argument; the file name is appended directly to
    // appDir.
    return "\"" + appDir + os.programFileName() + "\" /c";
}

void Settings::applyAutostartAtStart(Window& window) {
    const std::string value = os_.readIniItem(state_.configPath, ConfigSection, AutostartKey, "0");
    // Only "0" turns autostart off; a missing item reads as "0", and any other value counts as on.
    if (value == "0") {
        window.setChecked(AutostartCheckBox, false);
        return;
    }
    window.setChecked(AutostartCheckBox, true);
    // A value that names another place is the user's business: only an
    // empty one is repaired.
    if (os_.readRunValue(RunValueName, "").empty())
        os_.writeRunValue(RunValueName, autostartCommand(state_.appDir, os_));
}

void Settings::applyUpdateAtStart(Window& window) {
    state_.updateFlag = os_.readIniItem(state_.configPath, ConfigSection, UpdateKey, "1");
    // A missing item reads as "1", so the notice is on unless the file says exactly "0".
    if (state_.updateFlag == "0") {
        window.setChecked(UpdateCheckBox, false);
        return;
    }
    window.setChecked(UpdateCheckBox, true);
    window.setTimerInterval(UpdateTimer, UpdateTimerInterval);
}

void Settings::onAutostartClicked(Window& window) {
    if (window.isChecked(AutostartCheckBox)) {
        // The configuration file is written first, so it says "1" even when the run value is not
        // protected.
        os_.writeIniItem(state_.configPath, ConfigSection, AutostartKey, "1");
        if (os_.writeRunValue(RunValueName, autostartCommand(state_.appDir, os_)) ==
            RunValueWrite::ProgramNotProtected)
            toolkit_.messageBox(AutostartNotProtectedMessage, MakerTitle);
    } else {
        os_.writeIniItem(state_.configPath, ConfigSection, AutostartKey, "0");
        os_.deleteRunValue(RunValueName);
    }
}

void Settings::onUpdateClicked(Window& window) {
    // The timer is left alone: the change counts from the next start.
    const std::string value = window.isChecked(UpdateCheckBox) ? "1" : "0";
    os_.writeIniItem(state_.configPath, ConfigSection, UpdateKey, value);
    state_.updateFlag = value;
}

}  // namespace tarnwick
