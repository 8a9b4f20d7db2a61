#pragma once

#include <string>
#include <vector>

#include "data/custom_rule_store.h"
#include "platform/toolkit.h"
#include "ui/window_context.h"

namespace tarnwick {

// The controls and texts of one list in the rules window.
struct ListPanel {
    ListKind kind;
    const char* groupBox;
    const char* listBox;
    const char* addButton;
    const char* modifyButton;
    const char* deleteButton;
    const char* inputTitle;
};

// The white panel for White, the black panel for any other kind.
const ListPanel& listPanel(ListKind kind);

// The input box prompt: the title, an example line and a tip, joined by CR LF.
std::string inputPrompt(const ListPanel& panel);

inline constexpr const char* NoticeTitle = "提示";
inline constexpr const char* SelectToModifyMessage = "请选择需要修改的网站";
inline constexpr const char* SelectToDeleteMessage = "请选择需要删除的网站";
inline constexpr const char* SaveFailedMessage = "规则保存失败，请检查程序目录是否可写。";

// Edits the custom white and black lists; every change is saved at once and
// applies from the next packet on. The lists are loaded and saved entry by
// entry while other events are dispatched: a click on the window's buttons
// that arrives then is ignored, so that every save ends with the file equal
// to the list box.
class RulesWindow {
public:
    explicit RulesWindow(WindowContext& ctx) : ctx_(ctx), store_(ctx.customRules()) {}

    FormEvents events();

    void onCreated(Window& window);
    void addEntry(Window& window, ListKind kind);
    void modifyEntry(Window& window, ListKind kind);
    void deleteEntry(Window& window, ListKind kind);

private:
    void save(Window& window, const ListPanel& panel);

    WindowContext& ctx_;
    CustomRuleStore store_;
    bool busy_ = false;  // a load or a save runs
};

}  // namespace tarnwick
