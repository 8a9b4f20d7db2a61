#include "platform/qt/link_font.h"

#include <QFontDatabase>
#include <QStringList>

namespace tarnwick {

namespace {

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

}  // namespace

QFont linkFont() {
    QFont font;
    const QString family = linkFontFamily();
    if (!family.isEmpty()) font.setFamilies({family});
    font.setPixelSize(12);
    font.setWeight(QFont::Normal);
    font.setUnderline(true);
    return font;
}

}  // namespace tarnwick
