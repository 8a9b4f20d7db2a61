// Writes the program's icon (the notification-area picture of
// ui/tray_icon.h) as a PNG file of the given size for the desktop's icon
// theme, enlarged pixel by pixel.
//   tarnwick-make-icon SIZE FILE.png

#include <QImage>

#include <cstdio>
#include <string>

#include "ui/tray_icon.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s SIZE FILE.png\n", argv[0]);
        return 2;
    }
    const int size = std::stoi(argv[1]);
    if (size < 16 || size % 16 != 0) return 2;
    // 32-bit pixels (blue, green, red, alpha), bottom row first, after the
    // directory entry and the bitmap header.
    constexpr std::size_t Pixels = 6 + 16 + 40;
    const auto& icon = tarnwick::TrayIconImage;
    QImage image(16, 16, QImage::Format_ARGB32);
    for (int row = 0; row < 16; ++row) {
        for (int x = 0; x < 16; ++x) {
            const std::size_t p = Pixels + static_cast<std::size_t>((row * 16 + x) * 4);
            image.setPixel(x, 15 - row, qRgba(icon[p + 2], icon[p + 1], icon[p], icon[p + 3]));
        }
    }
    const QImage scaled = image.scaled(size, size, Qt::IgnoreAspectRatio, Qt::FastTransformation);
    return scaled.save(QString::fromLocal8Bit(argv[2]), "PNG") ? 0 : 1;
}
