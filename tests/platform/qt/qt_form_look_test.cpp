// How the program's two windows come out on screen, read from rendered
// images: where a group box draws its frame, whether the links show their
// underline, whether a time fits the log's first column.

#include <QFontInfo>
#include <QGroupBox>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QPainter>

#include <algorithm>
#include <functional>

#include "platform/qt/report_list_view.h"
#include "qt_program_fixture.h"
#include "ui/forms.h"

namespace tarnwick {
namespace {

using testing::child;
using testing::QtProgram;
using testing::Site;

// --- reading images --------------------------------------------------------

using PixelTest = std::function<bool(QColor)>;

bool differsFrom(QColor a, QColor b) {
    return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue()) > 60;
}

// Ink of a caption drawn in pure red or pure blue: that channel well above
// the other two (anti-aliased edges over the grey background included).
PixelTest inkOf(QColor colour) {
    if (colour.red() > colour.blue())
        return [](QColor c) { return c.red() - std::max(c.green(), c.blue()) > 50; };
    return [](QColor c) { return c.blue() - std::max(c.red(), c.green()) > 50; };
}

// Dark ink: black text on a white list.
bool darkInk(QColor c) { return c.lightness() < 160; }

// The rows of the image in which at least one pixel passes.
std::vector<int> inkRows(const QImage& image, const PixelTest& ink) {
    std::vector<int> rows;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (ink(image.pixelColor(x, y))) {
                rows.push_back(y);
                break;
            }
    return rows;
}

// The longest run of passing pixels in one row.
int longestRun(const QImage& image, int y, const PixelTest& ink) {
    int best = 0;
    int run = 0;
    for (int x = 0; x < image.width(); ++x) {
        run = ink(image.pixelColor(x, y)) ? run + 1 : 0;
        best = std::max(best, run);
    }
    return best;
}

// The text as drawn without any clipping, on the background given.
QImage unclipped(const QString& text, const QFont& font, QColor colour, QColor background) {
    QFont plain = font;
    plain.setUnderline(false);
    const QFontMetrics metrics(plain);
    QImage image(metrics.horizontalAdvance(text) + 20, metrics.height() * 3, QImage::Format_ARGB32);
    image.fill(background);
    QPainter painter(&image);
    painter.setFont(plain);
    painter.setPen(colour);
    painter.drawText(QPoint(1, metrics.height() + metrics.ascent()), text);
    return image;
}

// --- group box frames ------------------------------------------------------

// The topmost row in which the frame's top line runs through the box's
// right-hand end (right of any caption), or -1.
int frameTopRow(QGroupBox* box) {
    const QImage image = box->grab().toImage();
    const QColor background = box->palette().color(QPalette::Window);
    const int left = image.width() - 24;
    const int right = image.width() - 4;
    for (int y = 0; y < image.height(); ++y) {
        int marked = 0;
        for (int x = left; x < right; ++x) marked += differsFrom(image.pixelColor(x, y), background);
        if (marked >= (right - left) * 9 / 10) return y;
    }
    return -1;
}

struct FrameCase {
    const char* name;
    const char* form;
    const char* box;
    int width, height;  // the main window resized to this; 0: as created
};

void PrintTo(const FrameCase& c, std::ostream* out) { *out << c.form << " " << c.box << " " << c.width << "x" << c.height; }

class GroupFrame : public QtProgram, public ::testing::WithParamInterface<FrameCase> {};

// The forms put their first controls 14 to 19 pixels below the box's top:
// the frame line must run through the caption above them, 5 to 9 pixels down.
TEST_P(GroupFrame, RunsThroughTheCaptionAboveEveryControlInside) {
    const FrameCase& c = GetParam();
    std::unique_ptr<Window> rules;
    FormSpec form;
    QWidget* w = nullptr;
    if (std::string(c.form) == "RulesWindow") {
        form = rulesWindowForm();
        rules = toolkit.loadWindow(form, {});
        w = static_cast<QtWindow&>(*rules).widget();
    } else {
        form = mainWindowForm(Site);
        start();
        if (c.width > 0) {
            window().setWidth("", c.width);
            window().setHeight("", c.height);
            QCoreApplication::processEvents();
            ASSERT_EQ(window().geometry("").width, c.width);
        }
        w = widget();
    }
    w->show();
    auto* box = child<QGroupBox>(w, c.box);
    ASSERT_NE(box, nullptr);

    const int line = frameTopRow(box);
    EXPECT_GE(line, 5) << c.box;
    EXPECT_LE(line, 9) << c.box;
    for (const ControlDescription& inside : form.controls) {
        if (inside.parent != c.box || inside.kind == ControlKind::Timer) continue;
        EXPECT_LT(line, child(w, inside.name.c_str())->y()) << inside.name << " is crossed by the frame of " << c.box;
    }
    // The frame closes at the box's bottom edge, where the box ends.
    const QImage image = box->grab().toImage();
    const QColor background = box->palette().color(QPalette::Window);
    int bottom = -1;
    for (int y = image.height() - 1; y > line && bottom < 0; --y)
        if (differsFrom(image.pixelColor(image.width() / 2, y), background)) bottom = y;
    EXPECT_GE(bottom, image.height() - 2) << c.box;
}

INSTANTIATE_TEST_SUITE_P(QtForms, GroupFrame,
                         ::testing::Values(FrameCase{"MainSettings", "MainWindow", "分组框1", 0, 0},
                                           FrameCase{"MainLog", "MainWindow", "分组框2", 0, 0},
                                           FrameCase{"MainSettingsResized", "MainWindow", "分组框1", 800, 600},
                                           FrameCase{"MainLogResized", "MainWindow", "分组框2", 800, 600},
                                           FrameCase{"RulesWhite", "RulesWindow", "分组框3", 0, 0},
                                           FrameCase{"RulesBlack", "RulesWindow", "分组框2", 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- link underlines -------------------------------------------------------

struct LinkLookCase {
    const char* name;
    const char* label;
    int width, height;  // the main window's outer size
};

void PrintTo(const LinkLookCase& c, std::ostream* out) { *out << c.label << " at " << c.width << "x" << c.height; }

class LinkLook : public QtProgram, public ::testing::WithParamInterface<LinkLookCase> {};

TEST_P(LinkLook, ShowsTheWholeCaptionAndItsUnderlineInsideTheLabel) {
    const LinkLookCase& c = GetParam();
    start();
    window().setWidth("", c.width);
    window().setHeight("", c.height);
    QCoreApplication::processEvents();
    auto* label = child<QLabel>(widget(), c.label);
    ASSERT_NE(label, nullptr);
    ASSERT_TRUE(label->isVisible());

    const QImage image = label->grab().toImage();
    const QColor colour = label->palette().color(QPalette::WindowText);
    const PixelTest ink = inkOf(colour);
    const int textWidth = std::min(QFontMetrics(label->font()).horizontalAdvance(label->text()), label->width());

    // The underline: a row inked along the whole caption.
    int underline = -1;
    for (int y = image.height() - 1; y >= 0 && underline < 0; --y)
        if (longestRun(image, y, ink) >= textWidth * 9 / 10) underline = y;
    ASSERT_GE(underline, 0) << c.label << " shows no underline in its " << label->height() << " pixels";

    // Above it, the glyphs whole: as many inked rows as the caption has
    // when drawn with room to spare (the underline may touch the lowest).
    const std::vector<int> expected =
        inkRows(unclipped(label->text(), label->font(), colour, label->palette().color(QPalette::Window)), ink);
    ASSERT_FALSE(expected.empty());
    const int expectedRows = expected.back() - expected.front() + 1;
    const std::vector<int> rows = inkRows(image, ink);
    const int glyphRows = underline - rows.front();
    EXPECT_GE(glyphRows, expectedRows - 1) << c.label << ": the glyphs are cut off";
}

INSTANTIATE_TEST_SUITE_P(QtMainWindow, LinkLook,
                         ::testing::Values(LinkLookCase{"Rules", "标签4", 566, 301},
                                           LinkLookCase{"Update", "标签1", 566, 301},
                                           LinkLookCase{"About", "标签2", 566, 301},
                                           LinkLookCase{"Submit", "标签3", 566, 301},
                                           LinkLookCase{"RulesResized", "标签4", 800, 600},
                                           LinkLookCase{"UpdateResized", "标签1", 800, 600},
                                           LinkLookCase{"AboutResized", "标签2", 800, 600},
                                           LinkLookCase{"SubmitResized", "标签3", 800, 600}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- the log ---------------------------------------------------------------

TEST_F(QtProgram, TheLogShowsAWholeTwoDigitTimeInItsFirstColumnInTheDefaultFont) {
    start();
    window().appendReportRow("超级列表框1", {"23点59分59秒", "firefox", "bad.example", "已经屏蔽"});
    QCoreApplication::processEvents();
    auto* view = child<ReportListView>(widget(), "超级列表框1");
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(QFontInfo(view->font()).family().toStdString(), QFontInfo(QApplication::font()).family().toStdString());
    EXPECT_FALSE(view->font().underline());

    const QImage image = view->viewport()->grab().toImage();
    const int column = view->header()->sectionSize(0);
    ASSERT_EQ(column, 80);
    const QImage cell = image.copy(0, 0, column, view->rowHeight());
    const QImage whole = unclipped(QString::fromUtf8("23点59分59秒"), view->font(), Qt::black, Qt::white);
    auto inkColumns = [](const QImage& picture) {
        int first = -1, last = -1, count = 0;
        for (int x = 0; x < picture.width(); ++x)
            for (int y = 0; y < picture.height(); ++y)
                if (darkInk(picture.pixelColor(x, y))) {
                    if (first < 0) first = x;
                    last = x;
                    ++count;
                    break;
                }
        return std::make_tuple(first, last, count);
    };
    const auto [cellFirst, cellLast, cellCount] = inkColumns(cell);
    const auto [wholeFirst, wholeLast, wholeCount] = inkColumns(whole);
    // Drawn one pixel in from the column's edge, the whole time ends where
    // it ends unclipped, inside the column.
    EXPECT_EQ(cellLast - cellFirst, wholeLast - wholeFirst) << "the time is cut";
    EXPECT_EQ(cellCount, wholeCount);
    EXPECT_LT(cellLast, column);
}

}  // namespace
}  // namespace tarnwick
