// Writes the tray icon's ICO bytes into the file named by the argument: the
// program's icon resource is made from it at build time.

#include <cstdio>

#include "ui/tray_icon.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    std::FILE* file = std::fopen(argv[1], "wb");
    if (!file) return 1;
    const std::string bytes = tarnwick::trayIconBytes();
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return std::fclose(file) == 0 && written ? 0 : 1;
}
