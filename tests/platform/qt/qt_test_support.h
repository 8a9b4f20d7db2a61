#pragma once

// Helpers for the tests of the Qt toolkit: the QApplication, finding windows
// and controls by name, answering modal dialogs from a timer.

#include <QApplication>
#include <QDeadlineTimer>
#include <QDialog>
#include <QMenu>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarnwick::testing {

inline QWidget* topLevel(const QString& name) {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == name && w->isVisible()) return w;
    return nullptr;
}

template <typename T = QWidget>
T* child(QWidget* parent, const char* utf8Name) {
    if (!parent) return nullptr;
    return parent->findChild<T*>(QString::fromUtf8(utf8Name));
}

// Waits, from the event loop, for a modal dialog of type T to come up and
// hands it to `answer` (which should close it). Gives up after ~5 s.
template <typename T>
void whenModalShown(std::function<void(T*)> answer) {
    auto* poll = new QTimer;
    auto tries = std::make_shared<int>(0);
    QObject::connect(poll, &QTimer::timeout, [poll, tries, answer] {
        T* dialog = qobject_cast<T*>(QApplication::activeModalWidget());
        if (dialog && dialog->isVisible()) {
            poll->stop();
            poll->deleteLater();
            answer(dialog);
        } else if (++*tries > 500) {
            poll->stop();
            poll->deleteLater();
            ADD_FAILURE() << "no dialog came up";
        }
    });
    poll->start(10);
}

// Runs fn from the event loop once the widget named `name` is a visible
// top-level window.
inline void whenWindowShown(const QString& name, std::function<void(QWidget*)> fn) {
    auto* poll = new QTimer;
    auto tries = std::make_shared<int>(0);
    QObject::connect(poll, &QTimer::timeout, [poll, tries, name, fn] {
        QWidget* w = topLevel(name);
        if (w) {
            poll->stop();
            poll->deleteLater();
            fn(w);
        } else if (++*tries > 500) {
            poll->stop();
            poll->deleteLater();
            ADD_FAILURE() << "window " << name.toStdString() << " did not come up";
        }
    });
    poll->start(10);
}

inline void clickLeft(QWidget* w) {
    ASSERT_NE(w, nullptr);
    QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
}

// Hands the popup menu to `answer` once it is open (from the menu's own
// loop), and records its items.
inline void whenMenuShown(std::function<void(QMenu*)> answer) {
    auto* poll = new QTimer;
    const QDeadlineTimer deadline(60000);
    QObject::connect(poll, &QTimer::timeout, [poll, deadline, answer] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (menu && menu->isVisible()) {
            poll->stop();
            poll->deleteLater();
            answer(menu);
        } else if (deadline.hasExpired()) {
            poll->stop();
            poll->deleteLater();
            ADD_FAILURE() << "no menu came up";
        }
    });
    poll->start(10);
}

inline std::vector<std::string> texts(QMenu* menu) {
    std::vector<std::string> result;
    for (QAction* action : menu->actions()) result.push_back(action->text().toStdString());
    return result;
}

inline void chooseItem(QMenu* menu, int index) {
    QAction* action = menu->actions().value(index);
    ASSERT_NE(action, nullptr);
    QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(action).center());
}

}  // namespace tarnwick::testing
