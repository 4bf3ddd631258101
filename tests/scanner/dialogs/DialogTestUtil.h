// Small helpers shared by the dialog suites.
#pragma once

#include "adapters/IPAddress.h"
#include "adapters/MacAddress.h"
#include "varnlib/ObjectList.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMessageBox>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace dialogtest {

inline void loadObjectList()
{
    auto [error, messages] =
        tq::varn::objectlist::loadObjectListFromFile(std::string(TQ_BINARY_DIR) + "/resources/obj_tq.eol");
    ASSERT_EQ(error, tq::varn::Error::Ok);
}

inline std::uint32_t idOf(char const* mnemonic)
{
    auto [error, id] = tq::varn::objectlist::mnemonicToId(mnemonic);
    EXPECT_EQ(error, tq::varn::Error::Ok) << mnemonic;
    return id;
}

inline tq::adapters::MacAddress unitMac(int n)
{
    return tq::adapters::MacAddress(
        std::array<std::uint8_t, 6>{0x02, 0x54, 0x51, 0x00, 0x00, static_cast<std::uint8_t>(n)});
}

inline tq::adapters::IPAddress ip(char const* text)
{
    return tq::adapters::IPAddress(std::string(text));
}

// The message boxes shown right now (a box opened without a nested loop is visible at once).
inline std::vector<QMessageBox*> visibleBoxes()
{
    std::vector<QMessageBox*> out;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible())
            out.push_back(box);
    return out;
}

// Types text into a widget key by key, as a user would (any characters, unlike QTest's ASCII
// keys).
inline void typeText(QWidget* widget, QString const& text)
{
    for (QChar const ch : text) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(ch));
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(ch));
        QApplication::sendEvent(widget, &press);
        QApplication::sendEvent(widget, &release);
    }
}

inline std::vector<std::uint8_t> bytes(std::initializer_list<int> values)
{
    std::vector<std::uint8_t> out;
    for (int v : values)
        out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

} // namespace dialogtest
