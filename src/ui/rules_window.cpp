#include "ui/rules_window.h"

namespace tarnwick {
namespace {

constexpr ListPanel WhitePanel{ListKind::White, "分组框3", "列表框1", "按钮1", "按钮2", "按钮3", "输入允许访问的网站"};
constexpr ListPanel BlackPanel{ListKind::Black, "分组框2", "列表框2", "按钮6", "按钮5", "按钮4", "输入需要屏蔽的网站"};

// Marks a load or a save as running for its lifetime.
class BusyScope {
public:
    explicit BusyScope(bool& busy) : busy_(busy) { busy_ = true; }
    ~BusyScope() { busy_ = false; }
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;

private:
    bool& busy_;
};

std::vector<std::string> items(Window& window, const char* listBox) {
    std::vector<std::string> result;
    const int count = window.listCount(listBox);
    for (int i = 0; i < count; ++i) result.push_back(window.listItem(listBox, i));
    return result;
}

}  // namespace

const ListPanel& listPanel(ListKind kind) { return kind == ListKind::White ? WhitePanel : BlackPanel; }

std::string inputPrompt(const ListPanel& panel) {
    return std::string(panel.inputTitle) + " \r\n" + "例如： *.example.com 或 www.example.com \r\n" +
           "小提示： *号代表任何字符 ";
}

FormEvents RulesWindow::events() {
    FormEvents e;
    e.created = [this](Window& w) { onCreated(w); };
    for (const ListPanel* panel : {&WhitePanel, &BlackPanel}) {
        const ListKind kind = panel->kind;
        e.clicked[panel->addButton] = [this, kind](Window& w) { addEntry(w, kind); };
        e.clicked[panel->modifyButton] = [this, kind](Window& w) { modifyEntry(w, kind); };
        e.clicked[panel->deleteButton] = [this, kind](Window& w) { deleteEntry(w, kind); };
    }
    return e;
}

void RulesWindow::onCreated(Window& window) {
    BusyScope busy(busy_);
    const CustomLists lists = store_.loadForWindow();
    for (const auto& entry : lists.white) window.appendListItem(WhitePanel.listBox, entry);
    for (const auto& entry : lists.black) window.appendListItem(BlackPanel.listBox, entry);
}

void RulesWindow::addEntry(Window& window, ListKind kind) {
    if (busy_) return;  // a click inside a load or a save
    const ListPanel& panel = listPanel(kind);
    std::string text;
    ctx_.toolkit.inputBox(inputPrompt(panel), panel.inputTitle, text);
    if (text.empty()) return;
    window.appendListItem(panel.listBox, text);
    save(window, panel);
}

void RulesWindow::modifyEntry(Window& window, ListKind kind) {
    if (busy_) return;  // a click inside a load or a save
    const ListPanel& panel = listPanel(kind);
    const int selected = window.listSelection(panel.listBox);
    if (selected < 0) {
        ctx_.toolkit.messageBox(SelectToModifyMessage, NoticeTitle);
        return;
    }
    // A cancelled box leaves the old text, which is then stored again.
    std::string text = window.listItem(panel.listBox, selected);
    ctx_.toolkit.inputBox(inputPrompt(panel), panel.inputTitle, text);
    if (text.empty()) return;
    // Other clicks may have run inside the box: take the selection as it is now.
    const int now = window.listSelection(panel.listBox);
    if (now < 0 || now >= window.listCount(panel.listBox)) return;
    window.setListItem(panel.listBox, now, text);
    save(window, panel);
}

void RulesWindow::deleteEntry(Window& window, ListKind kind) {
    if (busy_) return;  // a click inside a load or a save
    const ListPanel& panel = listPanel(kind);
    const int selected = window.listSelection(panel.listBox);
    if (selected < 0) {
        ctx_.toolkit.messageBox(SelectToDeleteMessage, NoticeTitle);
        return;
    }
    window.deleteListItem(panel.listBox, selected);
    // The item that moved up takes the selection; past the end none is selected.
    window.setListSelection(panel.listBox, selected);
    save(window, panel);
}

void RulesWindow::save(Window& window, const ListPanel& panel) {
    bool saved = false;
    {
        BusyScope busy(busy_);
        saved = store_.save(panel.kind, items(window, panel.listBox));
    }
    if (!saved) ctx_.toolkit.messageBox(SaveFailedMessage, NoticeTitle);
}

}  // namespace tarnwick
