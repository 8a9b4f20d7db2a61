#include "platform/qt/link_font.h"

#include <QFontDatabase>
#include <QFontMetrics>
#include <QStringList>

namespace tarnwick {

namespace {

constexpr int LinkFontSize = 12;
constexpr int SmallestLinkFontSize = 8;

QString linkFontFamily() {
    static const QString family = [] {
        const QStringList installed = QFontDatabase::families();
        const char* const preferred[] = {
            "SimSun",         "宋体",           "NSimSun",           "WenQuanYi Zen Hei",
            "WenQuanYi Micro Hei", "Noto Sans CJK SC", "Noto Serif CJK SC", "AR PL UMing CN",
        };
        for (const char* name : preferred) {
            const QString candidate = QString::fromUtf8(name);
            if (installed.contains(candidate, Qt::CaseInsensitive)) return candidate;
        }
        return QString();
    }();
    return family;
}

// Whether a line of the font, vertically centred in a label of the height
// given as the label centres it, shows its glyphs and its underline whole.
bool fitsLabel(const QFont& font, int labelHeight) {
    const QFontMetrics metrics(font);
    if (metrics.height() > labelHeight) return false;
    const int top = (labelHeight - metrics.height()) / 2;
    return top + metrics.ascent() + metrics.underlinePos() + metrics.lineWidth() <= labelHeight;
}

}  // namespace

QFont linkFont(int labelHeight) {
    QFont font;
    const QString family = linkFontFamily();
    if (!family.isEmpty()) font.setFamilies({family});
    font.setWeight(QFont::Normal);
    font.setUnderline(true);
    int size = LinkFontSize;
    font.setPixelSize(size);
    while (size > SmallestLinkFontSize && !fitsLabel(font, labelHeight)) font.setPixelSize(--size);
    return font;
}

}  // namespace tarnwick
