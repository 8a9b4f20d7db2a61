#pragma once

#include <QString>

#include <string>

namespace tarnwick {

// The program's texts are UTF-8.
inline QString toQString(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

inline std::string toStdString(const QString& text) {
    return text.toUtf8().toStdString();
}

}  // namespace tarnwick
