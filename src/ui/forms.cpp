/*
 * Builds the two window descriptions the toolkit loads: the hidden, resizable main window and the
 * fixed-size rules window. Each control is a name, kind, parent, position, size and caption, and
 * the helpers add a text colour and link styling. The control names are the keys that the windows'
 * event tables, layout code and panel constants use to find controls. A control renamed here must
 * therefore be renamed there too.
 */
#include "ui/forms.h"

#include "settings/maker_site.h"

namespace tarnwick {
namespace {

ControlDescription control(std::string name, ControlKind kind, std::string parent, int left, int top, int width,
                    int height, std::string caption = {}) {
    ControlDescription c;
    c.name = std::move(name);
    c.kind = kind;
    c.parent = std::move(parent);
    c.left = left;
    c.top = top;
    c.width = width;
    c.height = height;
    c.caption = std::move(caption);
    // Only controls a user acts on take focus. Group boxes, link labels, the status bar, the timer
    // and the interception control do not.
    c.takesFocus = kind == ControlKind::CheckBox || kind == ControlKind::ReportListView ||
                   kind == ControlKind::ListBox || kind == ControlKind::Button;
    return c;
}

ControlDescription coloured(ControlDescription c, std::uint32_t colour) {
    c.textColour = colour;
    return c;
}

ControlDescription link(std::string name, std::string parent, int left, int top, int width, int height,
                 std::string caption, std::uint32_t colour) {
    ControlDescription c = control(std::move(name), ControlKind::LinkLabel, std::move(parent), left, top, width, height,
                            std::move(caption));
    c.textColour = colour;
    c.linkFont = true;
    return c;
}

}  // namespace

FormSpec mainWindowForm(const std::string& makerSite) {
    FormSpec f;
    f.name = "MainWindow";
    f.caption = "Tarnwick - Orvandel出品 " + siteHost(makerSite);
    f.width = 566;
    f.height = 301;
    // Created hidden; MainWindow::onTrayIconEvent makes it visible.
    f.visibleAtCreation = false;
    f.centred = true;
    f.sizeable = true;
    f.minimiseButton = true;
    f.maximiseButton = true;
    f.closeOnEsc = true;

    using K = ControlKind;
    f.controls.push_back(coloured(control("分组框1", K::GroupBox, "", 5, 5, 547, 43, "软件设置"), Blue));
    f.controls.push_back(control("选择框1", K::CheckBox, "分组框1", 11, 19, 136, 16, "打开电脑后自动启动"));
    f.controls.push_back(control("选择框2", K::CheckBox, "分组框1", 157, 19, 136, 16, "有新数据更新告诉我"));
    f.controls.push_back(link("标签3", "分组框1", 291, 17, 121, 16, "在线提交恶意网站地址", Red));
    f.controls.push_back(coloured(control("分组框2", K::GroupBox, "", 5, 50, 547, 198, "广告屏蔽记录"), Red));
    // Columns 1 and 2 start at 170, but MainWindow::layout resizes them to half the list's width
    // less 80.
    ControlDescription log = control("超级列表框1", K::ReportListView, "分组框2", 5, 14, 534, 176);
    // The widest time of day a row shows must fit its column whole.
    log.columns = {{"时间", 80, "23点59分59秒"}, {"调用者", 170}, {"屏蔽内容", 170}, {"状态", 60}};
    f.controls.push_back(log);
    ControlDescription status = control("状态条1", K::StatusBar, "", 0, 245, 493, 20);
    // One part of 50, which MainWindow::layout widens to the whole window width.
    status.statusParts = {50};
    f.controls.push_back(status);
    f.controls.push_back(link("标签4", "", 339, 252, 67, 14, "自定义规则", Red));
    f.controls.push_back(link("标签1", "", 416, 252, 48, 14, "查看更新", Blue));
    f.controls.push_back(link("标签2", "", 480, 252, 48, 14, "软件说明", Blue));
    // The timer has no size or position; it is found by its name, which is UpdateTimer's value.
    f.controls.push_back(control("时钟1", K::Timer, "分组框1", 0, 0, 0, 0));
    f.controls.push_back(control("网截1", K::InterceptionControl, "", 0, 0, 0, 0));
    return f;
}

FormSpec rulesWindowForm() {
    FormSpec f;
    f.name = "RulesWindow";
    f.caption = "自定义网站过滤规则";
    f.width = 384;
    f.height = 309;
    // Loaded through loadModal, so unlike the main window it is visible from creation.
    f.visibleAtCreation = true;
    f.centred = true;
    f.sizeable = false;
    f.minimiseButton = false;
    f.maximiseButton = false;
    f.closeOnEsc = true;

    using K = ControlKind;
    f.controls.push_back(control("分组框3", K::GroupBox, "", 6, 6, 180, 264, "白名单网址(可以访问)"));
    f.controls.push_back(control("列表框1", K::ListBox, "分组框3", 9, 19, 160, 210));
    f.controls.push_back(control("按钮1", K::Button, "分组框3", 21, 235, 40, 22, "添加"));
    f.controls.push_back(control("按钮2", K::Button, "分组框3", 66, 235, 40, 22, "修改"));
    f.controls.push_back(control("按钮3", K::Button, "分组框3", 111, 235, 40, 22, "删除"));
    // Control names are per form: 分组框2 here has nothing to do with the main window's 分组框2.
    f.controls.push_back(control("分组框2", K::GroupBox, "", 191, 6, 180, 264, "黑名单网址(禁止访问)"));
    f.controls.push_back(control("列表框2", K::ListBox, "分组框2", 9, 19, 160, 210));
    // The black list's add, modify and delete buttons are numbered in reverse. BlackPanel in
    // rules_window.cpp names them in this order and must stay in step.
    f.controls.push_back(control("按钮6", K::Button, "分组框2", 25, 235, 40, 22, "添加"));
    f.controls.push_back(control("按钮5", K::Button, "分组框2", 70, 235, 40, 22, "修改"));
    f.controls.push_back(control("按钮4", K::Button, "分组框2", 115, 235, 40, 22, "删除"));
    return f;
}

}  // namespace tarnwick
