/*
 * Tests the Qt toolkit by loading a sample form through QtToolkit and checking what comes out
 * natively: the widget kinds, geometry, clicks, fonts and colours, lists, the tray icon, key
 * handling, event loops, modal dialogs, posting from other threads and watching file descriptors.
 * Each test reaches the real QWidget by casting the returned Window to QtWindow. Calls that block
 * until a dialog or menu closes are answered by timers armed beforehand with the helpers from
 * qt_test_support.h. A QtDriver then runs the shared toolkit table against a QtToolkit of its own.
 */
#include <QCheckBox>
#include <QClipboard>
#include <QFontDatabase>
#include <QFontInfo>
#include <QGroupBox>
#include <QHeaderView>
#include <QImage>
#include <QInputDialog>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QThread>
#include "platform/qt/report_list_model.h"
#include "platform/qt/report_list_view.h"

#include <unistd.h>

#include <thread>

#include "platform/qt/qt_toolkit.h"
#include "platform/qt/qt_window.h"
#include "../toolkit/toolkit_table.h"
#include "qt_test_support.h"

namespace tarnwick {
namespace {

using testing::child;
using testing::clickLeft;
using testing::whenModalShown;

using testing::sameRect;
using testing::sampleForm;
using testing::show;

// Each TEST_F gets a fresh QtToolkit; the windows a test loads are locals of its body, so they are
// destroyed before this member.
class QtToolkitTest : public ::testing::Test {
protected:
    QtToolkit toolkit;
};

// Where each control lies and what holds it: the toolkit table.
TEST_F(QtToolkitTest, BuildsEveryControlAsItsNativeKindAndTheWindowOnTheScreensMiddle) {
    const FormSpec form = sampleForm();
    auto window = toolkit.loadWindow(form, {});
    // The cast holds only because the window came from QtToolkit; it is how every test here
    // reaches the native widget.
    QWidget* w = static_cast<QtWindow&>(*window).widget();
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->windowTitle(), QString::fromUtf8("样例"));
    // Docked along the bottom of a client area as large as the window.
    EXPECT_TRUE(sameRect(window->geometry("栏"), Rect{0, 300 - 20, 400, 20})) << show(window->geometry("栏"));
    EXPECT_NE(child<QGroupBox>(w, "框"), nullptr);
    EXPECT_NE(child<QCheckBox>(w, "勾"), nullptr);
    EXPECT_NE(child<QPushButton>(w, "钮"), nullptr);
    EXPECT_NE(child<QListWidget>(w, "列"), nullptr);
    EXPECT_NE(child<ReportListView>(w, "表"), nullptr);
    EXPECT_NE(child<QStatusBar>(w, "栏"), nullptr);
    EXPECT_EQ(child<QGroupBox>(w, "框")->title(), QString::fromUtf8("设置"));

    // An empty control name stands for the window itself, so this is its outer rectangle.
    const Rect outer = window->geometry("");
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    // Centred in the primary screen's available area with integer division: an area of 1920x1040
    // at the origin gives left (1920-400)/2 = 760 and top (1040-300)/2 = 370.
    EXPECT_EQ(outer.left, screen.left() + (screen.width() - 400) / 2);
    EXPECT_EQ(outer.top, screen.top() + (screen.height() - 300) / 2);
}

TEST_F(QtToolkitTest, ResizingRaisesSizeChangedWithTheNewOuterSizeAndKeepsTheStatusBarDocked) {
    std::vector<Rect> seen;
    FormEvents events;
    events.sizeChanged = [&](Window& w) { seen.push_back(w.geometry("")); };
    auto window = toolkit.loadWindow(sampleForm(), std::move(events));
    window->setVisible(true);
    // Lets the resize events from showing the window arrive, so that clearing next leaves only
    // those caused by the resize below.
    QCoreApplication::processEvents();
    seen.clear();

    // Width and height are set by separate calls, so sizeChanged may fire more than once; only the
    // last report is checked.
    window->setWidth("", 800);
    window->setHeight("", 600);
    QCoreApplication::processEvents();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().width, 800);
    EXPECT_EQ(seen.back().height, 600);
    // Along the bottom of the client area, whatever frame the platform draws.
    QWidget* client = static_cast<QtWindow&>(*window).widget();
    EXPECT_TRUE(sameRect(window->geometry("栏"), Rect{0, client->height() - 20, client->width(), 20}))
        << show(window->geometry("栏"));
    // The 800x600 is the frame size, so the toolkit's outer size includes the decorations and the
    // client widget is smaller by the frame.
    EXPECT_EQ(client->frameGeometry().size(), QSize(800, 600));
}

TEST_F(QtToolkitTest, AFixedWindowCannotBeResizedByTheUser) {
    FormSpec form = sampleForm();
    form.sizeable = false;
    auto window = toolkit.loadWindow(form, {});
    QWidget* w = static_cast<QtWindow&>(*window).widget();
    // Equal minimum and maximum sizes pin the window; 400x300 matches the size the centring test
    // relies on.
    EXPECT_EQ(w->minimumSize(), w->maximumSize());
    EXPECT_EQ(w->minimumSize(), QSize(400, 300));
}

// The clicks of every kind: the toolkit table.
TEST_F(QtToolkitTest, ALinkLabelTakesOnlyALeftPressAndReleaseOnItForAClick) {
    std::vector<std::string> clicks;
    FormEvents events;
    events.clicked["钮"] = [&](Window&) { clicks.push_back("钮"); };
    events.clicked["链"] = [&](Window&) { clicks.push_back("链"); };
    auto window = toolkit.loadWindow(sampleForm(), std::move(events));
    window->setVisible(true);
    QWidget* w = static_cast<QtWindow&>(*window).widget();
    clickLeft(child(w, "钮"));

    QLabel* link = child<QLabel>(w, "链");
    // A right click, then a left press released outside the label: neither may raise a click.
    QTest::mouseClick(link, Qt::RightButton, {}, link->rect().center());
    QTest::mousePress(link, Qt::LeftButton, {}, link->rect().center());
    QTest::mouseRelease(link, Qt::LeftButton, {}, link->rect().bottomRight() + QPoint(20, 20));
    EXPECT_EQ(clicks, (std::vector<std::string>{"钮"})) << "a release off the label or another button is no click";
    clickLeft(link);
    EXPECT_EQ(clicks, (std::vector<std::string>{"钮", "链"}));
}

TEST_F(QtToolkitTest, LinkLabelsAndGroupCaptionsShowTheirColoursAndFont) {
    auto window = toolkit.loadWindow(sampleForm(), {});
    window->setVisible(true);
    QWidget* w = static_cast<QtWindow&>(*window).widget();
    QLabel* link = child<QLabel>(w, "链");
    // The label gets a hand cursor, underline and a 12-pixel font, like a link.
    EXPECT_EQ(link->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_TRUE(link->font().underline());
    EXPECT_EQ(link->font().pixelSize(), 12);
    // Where SimSun is missing, another CJK font stands in for it.
    const QStringList families = QFontDatabase::families();
    if (!families.contains("SimSun") && !families.contains(QString::fromUtf8("宋体")) &&
        families.contains("WenQuanYi Zen Hei")) {
        EXPECT_EQ(QFontInfo(link->font()).family(), "WenQuanYi Zen Hei");
    }
    EXPECT_EQ(link->palette().color(QPalette::WindowText), QColor(0xFF, 0, 0));
    EXPECT_NE(link->focusPolicy(), Qt::StrongFocus);

    // Some pixels of the caption must come out in its colour.
    auto countPixels = [](QWidget* widget, auto isColour) {
        const QImage image = widget->grab().toImage();
        int n = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) n += isColour(image.pixelColor(x, y));
        return n;
    };
    // Strongly blue only: (0,0,255) counts, while grey (128,128,128) and black do not.
    const int blue = countPixels(child(w, "框"), [](QColor c) {
        return c.blue() > 180 && c.red() < 90 && c.green() < 90;
    });
    EXPECT_GT(blue, 5) << "group caption is not blue";
    const int red = countPixels(link, [](QColor c) { return c.red() > 180 && c.green() < 90 && c.blue() < 90; });
    EXPECT_GT(red, 5) << "link text is not red";
}

// What a list box keeps: the toolkit table.
TEST_F(QtToolkitTest, AListBoxSelectsOneNativeItem) {
    auto window = toolkit.loadWindow(sampleForm(), {});
    Window& w = *window;
    for (const char* item : {"a.example", "b.example", "c.example", "广告.example"}) w.appendListItem("列", item);
    // Selecting row 1 and then row 2 must leave only row 2 selected, both in the toolkit's answer
    // and in the native widget.
    w.setListSelection("列", 1);
    w.setListSelection("列", 2);
    EXPECT_EQ(w.listSelection("列"), 2);
    EXPECT_EQ(static_cast<QtWindow&>(w).widget()->findChild<QListWidget*>(QString::fromUtf8("列"))->selectedItems().size(), 1);
}

// The rows and the column widths: the toolkit table.
TEST_F(QtToolkitTest, ReportListShowsItsRowsUnderItsHeaders) {
    auto window = toolkit.loadWindow(sampleForm(), {});
    Window& w = *window;
    // One row of three cells, so columns 0 to 2 exist; column 1's header and column 2's cell are
    // checked.
    w.appendReportRow("表", {"9点5分3秒", "firefox", "已屏蔽"});

    auto* view = child<ReportListView>(static_cast<QtWindow&>(w).widget(), "表");
    EXPECT_EQ(view->model()->headerData(1, Qt::Horizontal, Qt::DisplayRole).toString(), QString::fromUtf8("调用者"));
    EXPECT_EQ(view->model()->data(view->model()->index(0, 2), Qt::DisplayRole).toString(), QString::fromUtf8("已屏蔽"));
}

TEST_F(QtToolkitTest, ReportListDrawsTheRowsInSightAndSelectsTheClickedOne) {
    auto window = toolkit.loadWindow(sampleForm(), {});
    window->setVisible(true);
    auto* view = child<ReportListView>(static_cast<QtWindow&>(*window).widget(), "表");
    // Each pixel row counts once: the inner loop stops at its first pixel with lightness under
    // 100.
    auto inkRows = [view] {  // pixel rows of the viewport holding any dark ink
        const QImage image = view->viewport()->grab().toImage();
        int rows = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (image.pixelColor(x, y).lightness() < 100) {
                    ++rows;
                    break;
                }
        return rows;
    };
    // No rows gives no ink in the viewport, so the headers are drawn outside it.
    EXPECT_EQ(inkRows(), 0);
    // A thousand rows fill more than the viewport; more than a third of its pixel rows must then
    // carry text.
    for (int i = 0; i < 1000; ++i) window->appendReportRow("表", {"9点5分3秒", "firefox", "已屏蔽"});
    QCoreApplication::processEvents();
    EXPECT_GT(inkRows(), view->viewport()->height() / 3) << "the rows in sight are not drawn";
    EXPECT_EQ(view->firstVisibleRow(), 0);

    // With no scroll and rows starting at the viewport top, y = 2*rowHeight+2 lies in the third
    // row: a row height of 20 gives y = 42, within pixels 40 to 59 of row 2.
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, QPoint(10, view->rowHeight() * 2 + 2));
    EXPECT_EQ(view->selectedRow(), 2);
    // End moves the selection to the last row, 999, and must scroll it into sight.
    QTest::keyClick(view, Qt::Key_End);
    EXPECT_EQ(view->selectedRow(), 999);
    EXPECT_GT(view->firstVisibleRow(), 900) << "the selected row is scrolled into sight";
}

// Their texts: the toolkit table.
TEST_F(QtToolkitTest, StatusBarPartsTakeTheirWidths) {
    auto window = toolkit.loadWindow(sampleForm(), {});
    Window& w = *window;
    // Giving part 0 a width of 400 must also push part 1, which is found by its object name, to
    // start at x 400.
    w.setStatusPartWidth("栏", 0, 400);
    auto* bar = child<QStatusBar>(static_cast<QtWindow&>(w).widget(), "栏");
    EXPECT_EQ(bar->findChild<QLabel*>("part0")->width(), 400);
    EXPECT_EQ(bar->findChild<QLabel*>("part1")->x(), 400);
}

// Its place and parent: the toolkit table.
TEST_F(QtToolkitTest, AControlMovedIntoAnotherStaysShown) {
    auto window = toolkit.loadWindow(sampleForm(), {});
    Window& w = *window;
    // A widget moved to another parent in Qt is hidden until shown again; the toolkit must show it
    // after the move.
    w.setParent("钮", "栏");
    EXPECT_FALSE(child(static_cast<QtWindow&>(w).widget(), "钮")->isHidden());
}

TEST_F(QtToolkitTest, EachTrayClickRaisesOneIconEvent) {
    std::vector<int> kinds;
    FormEvents events;
    events.trayIconEvent = [&](Window&, int kind) { kinds.push_back(kind); };
    auto window = toolkit.loadWindow(sampleForm(), std::move(events));
    // The icon path is not a loadable icon, yet the tray icon must not be null, so the toolkit
    // supplies one of its own.
    window->showTrayIcon("not an icon", "广告屏蔽器正在运行中");
    auto* tray = static_cast<QtWindow&>(*window).widget()->findChild<QSystemTrayIcon*>("trayIcon");
    ASSERT_NE(tray, nullptr);
    EXPECT_EQ(tray->toolTip(), QString::fromUtf8("广告屏蔽器正在运行中"));
    EXPECT_FALSE(tray->icon().isNull());

    // A double click arrives as Trigger then DoubleClick where the tray
    // reports the mouse itself: two clicks, two events.
    emit tray->activated(QSystemTrayIcon::Trigger);
    emit tray->activated(QSystemTrayIcon::DoubleClick);
    emit tray->activated(QSystemTrayIcon::Trigger);
    emit tray->activated(QSystemTrayIcon::Context);
    EXPECT_EQ(kinds.size(), 2u);
}

TEST_F(QtToolkitTest, MinimisingRaisesMovedWithTheMinimisedPlacement) {
    std::vector<Placement> placements;
    FormEvents events;
    events.moved = [&](Window& w) { placements.push_back(w.placement()); };
    auto window = toolkit.loadWindow(sampleForm(), std::move(events));
    window->setVisible(true);
    QCoreApplication::processEvents();
    placements.clear();
    static_cast<QtWindow&>(*window).widget()->showMinimized();
    QCoreApplication::processEvents();
    ASSERT_FALSE(placements.empty());
    EXPECT_EQ(placements.back(), Placement::Minimised);

    // Hiding and showing again, then restoreAndCentre, must bring the window back from minimised
    // to Normal.
    window->setVisible(false);
    window->setVisible(true);
    window->restoreAndCentre();
    EXPECT_EQ(window->placement(), Placement::Normal);
}

TEST_F(QtToolkitTest, EscClosesAWindowThatAsksForItAndEndsItsLoop) {
    // Both settings run with a fresh window each; Escape goes to the list box, so the key must
    // reach the window from a focused child.
    for (bool closeOnEsc : {false, true}) {
        FormSpec form = sampleForm();
        form.closeOnEsc = closeOnEsc;
        auto window = toolkit.loadWindow(form, {});
        window->setVisible(true);
        QWidget* w = static_cast<QtWindow&>(*window).widget();
        w->activateWindow();
        // Keys go to the active window; waiting for activation keeps the press from landing before
        // it.
        ASSERT_TRUE(QTest::qWaitForWindowActive(w));
        QTest::keyClick(child(w, "列"), Qt::Key_Escape);
        EXPECT_EQ(window->isClosed(), closeOnEsc);
        // With the window already closed, runEventLoop must return rather than block.
        if (closeOnEsc) toolkit.runEventLoop(*window);  // returns: the window is gone
        window->close();
    }
}

TEST_F(QtToolkitTest, ClosingTheWindowEndsTheEventLoop) {
    auto window = toolkit.loadWindow(sampleForm(), {});
    window->setVisible(true);
    // The close is queued to run after runEventLoop has started, so the loop must notice a close
    // from outside the toolkit.
    QTimer::singleShot(10, [&] { static_cast<QtWindow&>(*window).widget()->close(); });  // as the user would
    toolkit.runEventLoop(*window);
    EXPECT_TRUE(window->isClosed());
}

TEST_F(QtToolkitTest, AModalWindowRunsUntilClosedAndBlocksItsOwner) {
    auto owner = toolkit.loadWindow(sampleForm(), {});
    owner->setVisible(true);
    FormSpec form = sampleForm();
    form.name = "Modal";
    form.visibleAtCreation = true;
    form.sizeable = false;
    bool sawModal = false;
    FormEvents events;
    events.created = [&](Window& w) { w.appendListItem("列", "loaded"); };
    // Armed before loadModal, which blocks until the modal closes; the callback runs from the
    // modal's own loop and closes it to let loadModal return.
    testing::whenWindowShown("Modal", [&](QWidget* modal) {
        sawModal = QApplication::activeModalWidget() == modal;
        EXPECT_TRUE(modal->isModal());
        // The created event ran before the modal was shown, so its one appended item is already
        // there.
        EXPECT_EQ(child<QListWidget>(modal, "列")->count(), 1);
        modal->close();
    });
    toolkit.loadModal(form, std::move(events), *owner);
    EXPECT_TRUE(sawModal);
    // topLevel finds only visible windows, so nullptr means the modal is gone or hidden.
    EXPECT_EQ(testing::topLevel("Modal"), nullptr);
    EXPECT_FALSE(owner->isClosed());
}

TEST_F(QtToolkitTest, MessageBoxHasTheTitleTextAndOnlyAnOkButton) {
    QString title, text;
    int buttons = -1;
    QMessageBox::Icon icon = QMessageBox::Warning;
    // Armed before messageBox, which blocks until the box is answered; Return presses its only
    // button.
    whenModalShown<QMessageBox>([&](QMessageBox* box) {
        title = box->windowTitle();
        text = box->text();
        icon = box->icon();
        buttons = static_cast<int>(box->buttons().size());
        QTest::keyClick(box, Qt::Key_Return);
    });
    toolkit.messageBox("第一行\r\n第二行", "提示");
    EXPECT_EQ(title, QString::fromUtf8("提示"));
    // The toolkit turns the \r\n line break into \n.
    EXPECT_EQ(text, QString::fromUtf8("第一行\n第二行"));
    EXPECT_EQ(icon, QMessageBox::NoIcon);
    EXPECT_EQ(buttons, 1);
}

TEST_F(QtToolkitTest, InputBoxGivesTheTextOnConfirmAndKeepsItOnCancel) {
    QString prompt, title, initial;
    whenModalShown<QInputDialog>([&](QInputDialog* dialog) {
        prompt = dialog->labelText();
        title = dialog->windowTitle();
        initial = dialog->textValue();
        dialog->setTextValue(QString::fromUtf8("新.example"));
        dialog->accept();
    });
    std::string text = "old.example";
    // The text passed in becomes the dialog's initial value and, on confirm, is overwritten with
    // what the dialog holds.
    EXPECT_TRUE(toolkit.inputBox("输入需要屏蔽的网站 \r\n例如：*.x.example", "输入需要屏蔽的网站", text));
    EXPECT_EQ(text, "新.example");
    EXPECT_EQ(prompt, QString::fromUtf8("输入需要屏蔽的网站 \n例如：*.x.example"));
    EXPECT_EQ(title, QString::fromUtf8("输入需要屏蔽的网站"));
    EXPECT_EQ(initial, QString::fromUtf8("old.example"));

    // The second answer types a value and then cancels, so inputBox returns false and leaves the
    // text as it was.
    whenModalShown<QInputDialog>([&](QInputDialog* dialog) {
        dialog->setTextValue("typed");
        dialog->reject();
    });
    EXPECT_FALSE(toolkit.inputBox("p", "t", text));
    EXPECT_EQ(text, "新.example");
}

TEST_F(QtToolkitTest, PostedFunctionsRunOnTheGuiThreadInOrder) {
    std::vector<int> order;
    std::vector<bool> onGui;
    // The worker posts three functions and ends; none can run before the main thread handles
    // events, which the empty check then confirms.
    std::thread worker([&] {
        for (int i = 0; i < 3; ++i)
            toolkit.postToGuiThread([&, i] {
                order.push_back(i);
                onGui.push_back(QThread::currentThread() == qApp->thread());
            });
    });
    worker.join();
    EXPECT_TRUE(order.empty());
    // QTRY_COMPARE_WITH_TIMEOUT handles events while it waits, up to 5000 ms, which is what lets
    // the posted functions run.
    QTRY_COMPARE_WITH_TIMEOUT(order.size(), std::size_t{3}, 5000);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(onGui, (std::vector<bool>{true, true, true}));
}

TEST_F(QtToolkitTest, ProcessingPendingEventsDispatchesThemWithinAFewMilliseconds) {
    bool ran = false;
    toolkit.postToGuiThread([&] { ran = true; });
    QElapsedTimer clock;
    clock.start();
    while (!ran && clock.elapsed() < 1000) toolkit.processPendingEvents();
    EXPECT_TRUE(ran);
    EXPECT_LT(clock.elapsed(), 1000);
}

TEST_F(QtToolkitTest, AWatchedHandleCallsBackWhenReadableUntilUnwatched) {
    int fds[2];
    // fds[0] is the read end, fds[1] the write end.
    ASSERT_EQ(::pipe(fds), 0);
    int calls = 0;
    toolkit.watchReadable(fds[0], [&] {
        char byte;
        // One byte is read per call, so writing "ab" gives exactly two calls, as long as the watch
        // fires while data stays unread.
        ASSERT_EQ(::read(fds[0], &byte, 1), 1);
        // The second call unwatches the descriptor from inside its own callback.
        if (++calls == 2) toolkit.unwatchReadable(fds[0]);  // from inside its own call
    });
    ASSERT_EQ(::write(fds[1], "ab", 2), 2);
    QTRY_COMPARE_WITH_TIMEOUT(calls, 2, 5000);
    // This byte stays unread; waiting 100 ms shows no third call comes after unwatching.
    ASSERT_EQ(::write(fds[1], "c", 1), 1);
    QTest::qWait(100);
    EXPECT_EQ(calls, 2);
    ::close(fds[0]);
    ::close(fds[1]);
}

}  // namespace
}  // namespace tarnwick

// ---- the toolkit table, against the Qt toolkit

namespace tarnwick::testing {
namespace {

// Adapts the Qt toolkit to the driver interface of the shared toolkit table, reading results from
// the native widgets.
class QtDriver : public ToolkitDriver {
public:
    Toolkit& toolkit() override { return toolkit_; }
    // Returns an empty string when the control sits straight on the form, the parent's object name
    // otherwise, and "?" when the control is not found or has no parent.
    std::string parentOf(Window& window, const std::string& control) override {
        QWidget* form = widgetOf(window);
        QWidget* made = child(form, control.c_str());
        if (!made || !made->parentWidget()) return "?";
        return made->parentWidget() == form ? std::string() : made->parentWidget()->objectName().toStdString();
    }
    // Along the bottom of the client area, whatever frame the platform draws.
    std::optional<Rect> dockedPlace(Window& window, const std::string& bar) override {
        QWidget* client = widgetOf(window);
        // The bar's own height sets the docked strip, so the expected place follows the bar rather
        // than a fixed number.
        const int height = child(client, bar.c_str())->height();
        return Rect{0, client->height() - height, client->width(), height};
    }
    void click(Window& window, const std::string& control) override {
        QWidget* made = child(widgetOf(window), control.c_str());
        ASSERT_NE(made, nullptr) << control;
        if (qobject_cast<QCheckBox*>(made)) QTest::mouseClick(made, Qt::LeftButton, {}, QPoint(6, 8));  // on the box
        else clickLeft(made);
    }
    // Selects the row, then sends the Menu key so that the view asks for its context menu on that
    // row.
    void askRowMenu(Window& window, const std::string& control, int row) override {
        auto* view = child<ReportListView>(widgetOf(window), control.c_str());
        ASSERT_NE(view, nullptr) << control;
        view->selectRow(row);
        QTest::keyClick(view, Qt::Key_Menu);
    }
    // Only arms the menu watcher; the menu itself is opened by a later driver call. A negative
    // index dismisses the menu with Escape.
    void answerNextMenu(int index) override {
        whenMenuShown([index](QMenu* menu) {
            if (index >= 0) chooseItem(menu, index);
            else QTest::keyClick(menu, Qt::Key_Escape);
        });
    }
    std::string clipboardText() override { return QGuiApplication::clipboard()->text().toStdString(); }
    // qWaitFor handles events between checks and returns false if done is still false after 60 s.
    bool waitUntil(const std::function<bool()>& done) override { return QTest::qWaitFor(done, 60000); }
    void waitFor(int milliseconds) override { QTest::qWait(milliseconds); }

private:
    // The cast holds because toolkit_ made every window this driver is handed.
    static QWidget* widgetOf(Window& window) { return static_cast<QtWindow&>(window).widget(); }

    QtToolkit toolkit_;
};

// Runs every ToolkitTable test under the name Qt, with a factory that makes a new QtDriver each
// time it is called.
INSTANTIATE_TEST_SUITE_P(Qt, ToolkitTable, ::testing::Values([]() -> std::unique_ptr<ToolkitDriver> {
                             return std::make_unique<QtDriver>();
                         }),
                         oneDriverName);

}  // namespace
}  // namespace tarnwick::testing
