// The whole program on the Qt toolkit: the real forms and window logic, the
// Linux services working in temporary folders, an in-memory interceptor.

#include <QCheckBox>
#include <QClipboard>
#include <QDeadlineTimer>
#include <QInputDialog>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QScreen>
#include <QStatusBar>
#include "platform/qt/report_list_model.h"
#include "platform/qt/report_list_view.h"

#include <functional>

#include "ui/tray_icon.h"
#include "qt_program_fixture.h"
#include "ui/forms.h"
#include "ui/main_window.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using testing::child;
using testing::clickLeft;
using testing::getRequest;
using testing::PlacedServices;
using testing::QtProgram;
using testing::readFile;
using testing::Site;
using testing::whenModalShown;
using testing::whenWindowShown;
using testing::chooseItem;
using testing::texts;
using testing::whenMenuShown;

// --- the forms as built ----------------------------------------------------

struct FormCase {
    const char* name;
    FormSpec (*make)();
};

class FormAtCreation : public ::testing::TestWithParam<FormCase> {};

TEST_P(FormAtCreation, EveryControlSitsWhereTheFormSays) {
    QtToolkit toolkit;
    const FormSpec form = GetParam().make();
    auto window = toolkit.loadWindow(form, {});
    QWidget* w = static_cast<QtWindow&>(*window).widget();
    EXPECT_EQ(window->geometry("").width, form.width);
    EXPECT_EQ(window->geometry("").height, form.height);
    for (const ControlDescription& c : form.controls) {
        if (c.kind == ControlKind::Timer || c.kind == ControlKind::InterceptionControl) continue;
        QWidget* made = child(w, c.name.c_str());
        ASSERT_NE(made, nullptr) << c.name;
        QRect expected(c.left, c.top, c.width, c.height);
        if (c.kind == ControlKind::StatusBar) expected = QRect(0, w->height() - c.height, w->width(), c.height);
        EXPECT_EQ(made->geometry(), expected) << c.name;
        EXPECT_EQ(made->parentWidget()->objectName().toStdString(), c.parent.empty() ? form.name : c.parent)
            << c.name;
        if (auto* label = qobject_cast<QLabel*>(made)) {
            EXPECT_EQ(label->text().toStdString(), c.caption);
        }
        if (auto* box = qobject_cast<QAbstractButton*>(made)) {
            EXPECT_EQ(box->text().toStdString(), c.caption);
        }
        EXPECT_EQ(made->focusPolicy() == Qt::StrongFocus, c.takesFocus) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, FormAtCreation,
                         ::testing::Values(FormCase{"MainWindow", [] { return mainWindowForm(Site); }},
                                           FormCase{"RulesWindow", rulesWindowForm}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- the main window -------------------------------------------------------

struct LayoutFigures {
    int width, height;
    int part0, group1, group2Width, group2Height, logWidth, logHeight, column12, link4, link1, link2;
};

class MainWindowLayout : public QtProgram, public ::testing::WithParamInterface<LayoutFigures> {};

TEST_P(MainWindowLayout, FollowsTheWindowsOuterSize) {
    const LayoutFigures& f = GetParam();
    start();
    ASSERT_TRUE(window().isVisible());
    window().setColumnWidth("超级列表框1", 0, 99);  // as the user would drag it
    window().setWidth("", f.width);
    window().setHeight("", f.height);
    QCoreApplication::processEvents();

    Window& w = window();
    EXPECT_EQ(w.geometry("").width, f.width);
    EXPECT_EQ(w.geometry("").height, f.height);
    auto* bar = child<QStatusBar>(widget(), "状态条1");
    EXPECT_EQ(bar->findChild<QLabel*>("part0")->width(), f.part0);
    EXPECT_EQ(w.geometry("分组框1").width, f.group1);
    EXPECT_EQ(w.geometry("分组框2").width, f.group2Width);
    EXPECT_EQ(w.geometry("分组框2").height, f.group2Height);
    EXPECT_EQ(w.geometry("超级列表框1").width, f.logWidth);
    EXPECT_EQ(w.geometry("超级列表框1").height, f.logHeight);
    EXPECT_EQ(w.columnWidth("超级列表框1", 0), 99);
    EXPECT_EQ(w.columnWidth("超级列表框1", 1), f.column12);
    EXPECT_EQ(w.columnWidth("超级列表框1", 2), f.column12);
    EXPECT_EQ(w.columnWidth("超级列表框1", 3), 60);
    const std::pair<const char*, int> links[] = {{"标签4", f.link4}, {"标签1", f.link1}, {"标签2", f.link2}};
    for (const auto& [name, left] : links) {
        QWidget* link = child(widget(), name);
        EXPECT_EQ(link->parentWidget(), bar) << name;
        EXPECT_EQ(link->x(), left) << name;
        EXPECT_EQ(link->y(), 5) << name;
        EXPECT_TRUE(link->isVisible()) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, MainWindowLayout,
                         ::testing::Values(LayoutFigures{566, 301, 566, 551, 551, 196, 541, 176, 190, 356, 426, 486},
                                           LayoutFigures{800, 600, 800, 785, 785, 495, 775, 475, 307, 590, 660,
                                                         720}));

TEST_F(QtProgram, ShowsTheDataDateAndTheIconAndStartsCentred) {
    start();
    EXPECT_TRUE(window().isVisible());
    EXPECT_TRUE(centred());
    EXPECT_EQ(window().statusPartText("状态条1", 0), "当前软件版本V1.2 数据更新时间:2026-04-01");
    ASSERT_NE(tray(), nullptr);
    EXPECT_EQ(tray()->toolTip(), QString::fromUtf8("广告屏蔽器正在运行中"));
    // The icon is the program's own 16x16 ICO picture.
    const std::string ico = trayIconBytes();
    QPixmap expected;
    ASSERT_TRUE(expected.loadFromData(reinterpret_cast<const uchar*>(ico.data()), static_cast<uint>(ico.size()), "ICO"));
    EXPECT_EQ(tray()->icon().pixmap(16, 16).toImage().convertToFormat(QImage::Format_ARGB32),
              expected.toImage().convertToFormat(QImage::Format_ARGB32));
    EXPECT_EQ(widget()->windowTitle(), QString::fromUtf8("Tarnwick - Orvandel出品 maker.test"));
    EXPECT_EQ(window().timerInterval("时钟1"), 1000);  // the update setting is on without Config.ini
}

TEST_F(QtProgram, TheTrayIconTogglesTheWindowAndMinimisingHidesIt) {
    start({"/c"});
    EXPECT_FALSE(window().isVisible());
    ASSERT_NE(tray(), nullptr);

    emit tray()->activated(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(window().isVisible());
    EXPECT_TRUE(centred());
    emit tray()->activated(QSystemTrayIcon::Trigger);
    EXPECT_FALSE(window().isVisible());
    emit tray()->activated(QSystemTrayIcon::Trigger);
    ASSERT_TRUE(window().isVisible());

    window().setLeft("", 10);
    widget()->showMinimized();
    QCoreApplication::processEvents();
    EXPECT_FALSE(window().isVisible()) << "a minimised window leaves the screen and the task bar";
    emit tray()->activated(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(window().isVisible());
    EXPECT_EQ(window().placement(), Placement::Normal);
    EXPECT_TRUE(centred());
    EXPECT_EQ(window().geometry("").width, 566);
}

// Without a notification area the icon is never seen, so the window stays
// on the task bar, minimised, where it would otherwise hide; the toolkit is
// asked at each such moment, not polled.
TEST_F(QtProgram, WithoutANotificationAreaTheWindowIsMinimisedInsteadOfHidden) {
    notificationArea = false;
    start({"/c"});
    QCoreApplication::processEvents();
    EXPECT_TRUE(window().isVisible()) << "started hidden with no icon to open it";
    EXPECT_TRUE(widget()->isMinimized());
    EXPECT_EQ(window().placement(), Placement::Minimised);
    const int asked = notificationAreaQuestions;
    EXPECT_GE(asked, 1);
    QTest::qWait(200);
    EXPECT_EQ(notificationAreaQuestions, asked) << "asked while nothing happened";

    // Restored by the user from the task bar, then minimised again.
    widget()->showNormal();
    QCoreApplication::processEvents();
    widget()->showMinimized();
    QCoreApplication::processEvents();
    EXPECT_TRUE(window().isVisible());
    EXPECT_EQ(window().placement(), Placement::Minimised);
    EXPECT_GT(notificationAreaQuestions, asked);

    // The panel has come up meanwhile: now minimising hides the window.
    notificationArea = true;
    widget()->showNormal();
    QCoreApplication::processEvents();
    widget()->showMinimized();
    QCoreApplication::processEvents();
    EXPECT_FALSE(window().isVisible());
    emit tray()->activated(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(window().isVisible());
    EXPECT_EQ(window().placement(), Placement::Normal);
}

// The rules window is a window of its own, with a task bar entry (window
// managers leave dialogs and windows transient for another off the task
// bar), and modal: the main window takes no input and gives way to it.
TEST_F(QtProgram, TheRulesWindowHasATaskBarEntryAndIsModalOverTheMainWindow) {
    start();
    bool ran = false;
    QWidget* activeAfterwards = nullptr;
    QWidget* rulesWindow = nullptr;
    whenWindowShown("RulesWindow", [&](QWidget* rules) {
        ran = true;
        rulesWindow = rules;
        EXPECT_EQ(rules->windowType(), Qt::Window);
        EXPECT_EQ(rules->parentWidget(), nullptr);
        ASSERT_NE(rules->windowHandle(), nullptr);
        EXPECT_EQ(rules->windowHandle()->transientParent(), nullptr);
        EXPECT_EQ(rules->windowModality(), Qt::ApplicationModal);
        EXPECT_EQ(QApplication::activeModalWidget(), rules);

        // A click from the window system, where modality is enforced.
        auto* box = child<QCheckBox>(widget(), "选择框1");
        QTest::mouseClick(widget()->windowHandle(), Qt::LeftButton, {}, box->mapTo(widget(), QPoint(6, 8)));
        EXPECT_FALSE(box->isChecked()) << "the main window took a click";

        widget()->activateWindow();
        QTest::qWait(50);
        activeAfterwards = QApplication::activeWindow();
        rules->close();
    });
    clickLeft(child(widget(), "标签4"));
    ASSERT_TRUE(ran);
    EXPECT_EQ(activeAfterwards, rulesWindow) << "the main window came in front of the rules window";
    EXPECT_FALSE(window().isClosed());
}

struct LinkCase {
    const char* label;
    const char* address;
};

class MakerLinks : public QtProgram, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(MakerLinks, OpenTheirPageOfTheMakersSite) {
    start();
    clickLeft(child(widget(), GetParam().label));
    EXPECT_EQ(os->opened, std::vector<std::string>{GetParam().address});
}

INSTANTIATE_TEST_SUITE_P(Links, MakerLinks,
                         ::testing::Values(LinkCase{"标签1", "http://maker.test/Article.Asp?ID=614#update"},
                                           LinkCase{"标签2", "http://maker.test/Article.Asp?ID=614#help"},
                                           LinkCase{"标签3", "http://maker.test/Article.Asp?ID=614#add"}),
                         [](const auto& info) { return std::string(info.param.address).substr(37); });

TEST_F(QtProgram, TheCheckBoxesWriteConfigIniAndTheAutostartEntry) {
    // The entry names the program, which only root may be able to change.
    if (::geteuid() != 0) GTEST_SKIP() << "only root can own a program that an autostart entry may name";
    std::ofstream(dir.path() / "tarnwick") << "#!/bin/sh\n";
    start();
    const fs::path entry = autostart.path() / "tarnwick.desktop";
    QCheckBox* autostartBox = child<QCheckBox>(widget(), "选择框1");
    QCheckBox* updateBox = child<QCheckBox>(widget(), "选择框2");
    EXPECT_FALSE(autostartBox->isChecked());
    EXPECT_TRUE(updateBox->isChecked());

    QTest::mouseClick(autostartBox, Qt::LeftButton, {}, QPoint(6, 8));
    EXPECT_NE(config().find("[quenmira]\nauto=1\n"), std::string::npos) << config();
    EXPECT_NE(readFile(entry).find("\nExec=pkexec \"" + dir.path().string() + "/tarnwick\" /c\n"), std::string::npos)
        << readFile(entry);

    QTest::mouseClick(updateBox, Qt::LeftButton, {}, QPoint(6, 8));
    EXPECT_NE(config().find("update=0\n"), std::string::npos) << config();
    EXPECT_EQ(program->state().updateFlag, "0");

    QTest::mouseClick(autostartBox, Qt::LeftButton, {}, QPoint(6, 8));
    EXPECT_NE(config().find("auto=0\n"), std::string::npos) << config();
    EXPECT_FALSE(fs::exists(entry));
}

TEST_F(QtProgram, EscClosesTheMainWindowAndEndsTheProgram) {
    start();
    widget()->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(widget()));
    QTimer::singleShot(0, [this] { QTest::keyClick(widget(), Qt::Key_Escape); });
    program->run();  // returns once the window is gone
    EXPECT_TRUE(window().isClosed());
}

TEST_F(QtProgram, ASecondInstanceIsToldAndEnds) {
    QString text, title;
    whenModalShown<QMessageBox>([&](QMessageBox* box) {
        text = box->text();
        title = box->windowTitle();
        box->accept();
    });
    os = nullptr;
    // The program runs already: its instance holds the lock.
    PlacedServices running(dir.path(), LinuxOsServicesOptions{});
    if (running.claimInstance() != InstanceClaim::Held) GTEST_SKIP() << "only root takes the instance lock";
    os = std::make_unique<PlacedServices>(dir.path(), LinuxOsServicesOptions{});
    ProgramOptions programOptions;
    programOptions.makerSite = Site;
    program = std::make_unique<Program>(toolkit, *os, memoryInterceptorFactory(interceptor), programOptions);
    program->start();
    program->run();
    EXPECT_EQ(text, QString::fromUtf8("软件已经运行，不要重复运行本软件！"));
    EXPECT_EQ(title, QString::fromUtf8("Orvandel"));
    EXPECT_TRUE(window().isClosed());
    EXPECT_TRUE(os->opened.empty());
}

// --- the rules window ------------------------------------------------------

// Answers the next input box with `text` (confirming), recording its prompt.
void answerInput(const QString& text, QString* prompt = nullptr, bool confirm = true) {
    whenModalShown<QInputDialog>([=](QInputDialog* dialog) {
        if (prompt) *prompt = dialog->labelText();
        dialog->setTextValue(text);
        if (confirm) dialog->accept();
        else dialog->reject();
    });
}

std::vector<std::string> items(QWidget* rules, const char* list) {
    std::vector<std::string> result;
    auto* box = child<QListWidget>(rules, list);
    for (int i = 0; i < box->count(); ++i) result.push_back(box->item(i)->text().toStdString());
    return result;
}

std::vector<std::string> decodedLines(const fs::path& file) {
    ListCodec codec;
    std::vector<std::string> entries;
    std::string text = readFile(file);
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find("\r\n", at);
        if (end == std::string::npos) end = text.size();
        if (end > at) entries.push_back(codec.decode(text.substr(at, end - at)));
        at = end + 2;
    }
    return entries;
}

TEST_F(QtProgram, RulesWindowEditsApplyToTheNextPacketWhileItIsOpen) {
    start();
    std::optional<Decision> before, afterAdd, afterDelete;
    QString prompt, notice, noticeTitle;
    std::vector<std::string> blackAfterAdd, whiteAfterEdits;
    bool ran = false;

    whenWindowShown("RulesWindow", [&](QWidget* rules) {
        EXPECT_EQ(rules->windowTitle(), QString::fromUtf8("自定义网站过滤规则"));
        before = interceptor->raise(getRequest("evil.example"));

        answerInput("evil.example", &prompt);
        clickLeft(child(rules, "按钮6"));  // black list: add
        blackAfterAdd = items(rules, "列表框2");
        afterAdd = interceptor->raise(getRequest("evil.example"));

        answerInput("a.example");
        clickLeft(child(rules, "按钮1"));  // white list: add twice
        answerInput("b.example");
        clickLeft(child(rules, "按钮1"));
        answerInput("", nullptr, false);   // add, cancelled: nothing
        clickLeft(child(rules, "按钮1"));

        whenModalShown<QMessageBox>([&](QMessageBox* box) {
            notice = box->text();
            noticeTitle = box->windowTitle();
            box->accept();
        });
        clickLeft(child(rules, "按钮2"));  // modify with nothing selected

        child<QListWidget>(rules, "列表框1")->setCurrentRow(0);
        answerInput("c.example");
        clickLeft(child(rules, "按钮2"));  // modify a.example
        whiteAfterEdits = items(rules, "列表框1");

        child<QListWidget>(rules, "列表框2")->setCurrentRow(0);
        clickLeft(child(rules, "按钮4"));  // black list: delete
        afterDelete = interceptor->raise(getRequest("evil.example"));

        rules->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(rules));
        QTest::keyClick(rules, Qt::Key_Escape);
        ran = true;
    });
    clickLeft(child(widget(), "标签4"));  // returns when the rules window has closed

    ASSERT_TRUE(ran);
    EXPECT_EQ(testing::topLevel("RulesWindow"), nullptr);
    EXPECT_EQ(before, Decision::Pass);
    EXPECT_EQ(afterAdd, Decision::Block);
    EXPECT_EQ(afterDelete, Decision::Pass);
    EXPECT_EQ(blackAfterAdd, std::vector<std::string>{"evil.example"});
    EXPECT_TRUE(prompt.startsWith(QString::fromUtf8("输入需要屏蔽的网站 \n例如：")));
    EXPECT_EQ(notice, QString::fromUtf8("请选择需要修改的网站"));
    EXPECT_EQ(noticeTitle, QString::fromUtf8("提示"));
    EXPECT_EQ(whiteAfterEdits, (std::vector<std::string>{"c.example", "b.example"}));
    EXPECT_EQ(decodedLines(dir.path() / "white.db"), (std::vector<std::string>{"c.example", "b.example"}));
    EXPECT_TRUE(decodedLines(dir.path() / "black.db").empty());

    // Opened again, the window reads the lists from their files.
    std::vector<std::string> reopened;
    whenWindowShown("RulesWindow", [&](QWidget* rules) {
        reopened = items(rules, "列表框1");
        rules->close();
    });
    clickLeft(child(widget(), "标签4"));
    EXPECT_EQ(reopened, (std::vector<std::string>{"c.example", "b.example"}));
    EXPECT_FALSE(window().isClosed());
}

// Calls `onPress` when the watched widget gets a mouse press.
class PressWatch : public QObject {
public:
    explicit PressWatch(std::function<void()> onPress) : onPress_(std::move(onPress)) {}
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::MouseButtonPress) onPress_();
        return false;
    }

private:
    std::function<void()> onPress_;
};

void postClick(QWidget* w) {
    const QPointF at = QRectF(w->rect()).center();
    const QPointF global = w->mapToGlobal(at);
    QCoreApplication::postEvent(w, new QMouseEvent(QEvent::MouseButtonPress, at, global, Qt::LeftButton,
                                                   Qt::LeftButton, Qt::NoModifier));
    QCoreApplication::postEvent(w, new QMouseEvent(QEvent::MouseButtonRelease, at, global, Qt::LeftButton,
                                                   Qt::NoButton, Qt::NoModifier));
}

// A click on Delete that waits in the queue while an add saves is delivered
// by the save's dispatch of pending events, and is ignored there: the list
// keeps the added entry and the file ends equal to the list.
TEST_F(QtProgram, AClickArrivingWhileASaveRunsIsIgnored) {
    {
        ListCodec codec;
        std::ofstream(dir.path() / "black.db", std::ios::binary)
            << codec.encode("b1.example") + "\r\n" + codec.encode("b2.example") + "\r\n";
    }
    start();
    std::vector<std::string> listed;
    bool addReturned = false;
    bool pressedInsideTheAdd = false;
    bool ran = false;
    whenWindowShown("RulesWindow", [&](QWidget* rules) {
        child<QListWidget>(rules, "列表框2")->setCurrentRow(0);
        QWidget* remove = child(rules, "按钮4");
        PressWatch watch([&] { pressedInsideTheAdd = !addReturned; });
        remove->installEventFilter(&watch);
        whenModalShown<QInputDialog>([remove](QInputDialog* dialog) {
            dialog->setTextValue("new.example");
            dialog->accept();
            postClick(remove);  // the dialog's loop has ended: the save dispatches it
        });
        clickLeft(child(rules, "按钮6"));
        addReturned = true;
        QCoreApplication::processEvents();
        remove->removeEventFilter(&watch);
        listed = items(rules, "列表框2");
        rules->close();
        ran = true;
    });
    clickLeft(child(widget(), "标签4"));

    ASSERT_TRUE(ran);
    ASSERT_TRUE(pressedInsideTheAdd);
    EXPECT_EQ(listed, (std::vector<std::string>{"b1.example", "b2.example", "new.example"}));
    EXPECT_EQ(decodedLines(dir.path() / "black.db"), listed);
}

// --- the log row's menu ------------------------------------------------------

TEST_F(QtProgram, ARightClickOnALogRowOpensItsMenuAndAllowWhiteListsTheSite) {
    {
        ListCodec codec;
        std::ofstream(dir.path() / "black.db", std::ios::binary)
            << codec.encode("b.example") + "\r\n" + codec.encode("evil.example") + "\r\n";
    }
    start();
    ASSERT_EQ(interceptor->raise(getRequest("bad.example")), Decision::Block);
    ASSERT_EQ(interceptor->raise(getRequest("evil.example")), Decision::Block);
    auto* view = child<ReportListView>(widget(), "超级列表框1");
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(widget()));

    std::vector<std::string> items;
    QPoint menuAt;
    whenMenuShown([&](QMenu* menu) {
        items = texts(menu);
        menuAt = menu->pos();
        chooseItem(menu, 0);
    });
    // The press of the right button on the second row, as the desktop
    // delivers it to the window (Qt makes the context menu event of it).
    const QPoint onRow = view->viewport()->mapTo(widget(), QPoint(30, view->rowHeight() * 3 / 2));
    QTest::mouseClick(widget()->windowHandle(), Qt::RightButton, {}, onRow);

    EXPECT_EQ(items, (std::vector<std::string>{allowSiteItem("evil.example", false),
                                               blockSiteItem("evil.example", false), CopyRowItem}));
    EXPECT_EQ(view->selectedRow(), 1);
    EXPECT_EQ(menuAt, widget()->mapToGlobal(onRow)) << "the menu opens where the row was clicked";
    EXPECT_EQ(decodedLines(dir.path() / "white.db"), std::vector<std::string>{"evil.example"});
    EXPECT_EQ(decodedLines(dir.path() / "black.db"), std::vector<std::string>{"b.example"});
    EXPECT_EQ(interceptor->raise(getRequest("evil.example")), Decision::Pass);
    EXPECT_EQ(window().reportRow("超级列表框1", 2).at(2), "evil.example自定义白名单");
}

TEST_F(QtProgram, ShiftF10OnTheSelectedRowOpensItsMenuBelowItAndCopyFillsTheClipboard) {
    start();
    ASSERT_EQ(interceptor->raise(getRequest("bad.example")), Decision::Block);
    auto* view = child<ReportListView>(widget(), "超级列表框1");
    ASSERT_NE(view, nullptr);
    QTest::keyClick(view, Qt::Key_F10, Qt::ShiftModifier);
    ASSERT_EQ(QApplication::activePopupWidget(), nullptr) << "no row selected, no menu";

    view->selectRow(0);
    QPoint menuAt;
    whenMenuShown([&](QMenu* menu) {
        menuAt = menu->pos();
        chooseItem(menu, 2);
    });
    QTest::keyClick(view, Qt::Key_F10, Qt::ShiftModifier);
    EXPECT_EQ(menuAt, view->viewport()->mapToGlobal(QPoint(view->rowHeight(), view->rowHeight())));
    const std::vector<std::string> row = window().reportRow("超级列表框1", 0);
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(),
              row[0] + "\t" + row[1] + "\t" + "bad.example" + "\t" + "已经屏蔽");
}

}  // namespace
}  // namespace tarnwick
