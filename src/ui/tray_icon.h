#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace tarnwick {

// The notification-area icon: one 16x16 image with 32-bit colour in ICO
// form (header, one directory entry, BITMAPINFOHEADER, BGRA pixels bottom
// row first, AND mask), a blue shield on a transparent ground.
inline constexpr std::size_t TrayIconSize = 6 + 16 + 40 + 16 * 16 * 4 + 16 * 4;  // 1150

namespace tray_icon_detail {

constexpr void put16(std::array<std::uint8_t, TrayIconSize>& a, std::size_t at, std::uint32_t v) {
    a[at] = static_cast<std::uint8_t>(v & 0xFF);
    a[at + 1] = static_cast<std::uint8_t>((v >> 8) & 0xFF);
}

constexpr void put32(std::array<std::uint8_t, TrayIconSize>& a, std::size_t at, std::uint32_t v) {
    put16(a, at, v & 0xFFFF);
    put16(a, at + 2, v >> 16);
}

// Inside the shield: a square top that narrows to a point at the bottom.
constexpr bool inShield(int x, int y) {
    if (x < 0 || x > 15 || y < 1 || y > 14) return false;
    const int offset = 2 * x + 1 - 16;  // twice the distance from the middle
    const int half = y <= 8 ? 12 : 12 - (y - 8) * 2;
    return (offset < 0 ? -offset : offset) <= half;
}

constexpr std::array<std::uint8_t, TrayIconSize> makeTrayIcon() {
    std::array<std::uint8_t, TrayIconSize> a{};
    // ICONDIR
    put16(a, 0, 0);
    put16(a, 2, 1);  // icon
    put16(a, 4, 1);  // one image
    // ICONDIRENTRY
    a[6] = 16;
    a[7] = 16;
    a[8] = 0;
    a[9] = 0;
    put16(a, 10, 1);   // planes
    put16(a, 12, 32);  // bits per pixel
    put32(a, 14, 40 + 16 * 16 * 4 + 16 * 4);
    put32(a, 18, 22);
    // BITMAPINFOHEADER: height counts colour and mask rows together
    put32(a, 22, 40);
    put32(a, 26, 16);
    put32(a, 30, 32);
    put16(a, 34, 1);
    put16(a, 36, 32);
    put32(a, 38, 0);  // uncompressed
    put32(a, 42, 16 * 16 * 4 + 16 * 4);
    const std::size_t pixels = 62;
    const std::size_t mask = pixels + 16 * 16 * 4;
    for (int row = 0; row < 16; ++row) {
        const int y = 15 - row;  // rows are stored bottom first
        for (int x = 0; x < 16; ++x) {
            const std::size_t p = pixels + static_cast<std::size_t>((row * 16 + x) * 4);
            if (!inShield(x, y)) {
                a[mask + static_cast<std::size_t>(row * 4 + x / 8)] |=
                    static_cast<std::uint8_t>(0x80 >> (x % 8));
                continue;
            }
            const bool edge = !inShield(x - 1, y) || !inShield(x + 1, y) || !inShield(x, y - 1) ||
                              !inShield(x, y + 1);
            const bool stripe = x == 7 || x == 8 || y == 5;
            std::uint8_t b = 0xE0, g = 0x90, r = 0x30;  // light blue
            if (edge) b = 0x80, g = 0x30, r = 0x10;    // dark blue rim
            else if (stripe) b = 0xFF, g = 0xFF, r = 0xFF;
            a[p] = b;
            a[p + 1] = g;
            a[p + 2] = r;
            a[p + 3] = 0xFF;
        }
    }
    return a;
}

}  // namespace tray_icon_detail

inline constexpr std::array<std::uint8_t, TrayIconSize> TrayIconImage = tray_icon_detail::makeTrayIcon();

// The icon's bytes as the toolkit takes them.
inline std::string trayIconBytes() {
    return std::string(reinterpret_cast<const char*>(TrayIconImage.data()), TrayIconImage.size());
}

}  // namespace tarnwick
