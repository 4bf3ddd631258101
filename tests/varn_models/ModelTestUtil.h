// Shared helpers of the discovery-layer tests: unit answers built object by object, and the
// test door into the discovered devices model.
#pragma once

#include "DiscoveredDevicesModelImpl.h"
#include "varn_models/DiscoveredDevicesTableModel.h"
#include "varnlib/ObjectList.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tq::varn {

struct DiscoveredDevicesModelTestAccess {
    static DiscoveredDevicesModel::pImpl& impl(DiscoveredDevicesModel& m) { return *m.m_impl; }
};

} // namespace tq::varn

namespace modeltest {

using tq::adapters::IPAddress;
using tq::adapters::IPAddressInfo;
using tq::adapters::MacAddress;
using namespace tq::varn;
using Column = DiscoveredDevicesAbstractTableModel::Column;

// What the scanner hands to its table models (its name and its icons' resource paths).
inline DeviceTableSettings scannerTableSettings()
{
    DeviceTableSettings s;
    s.programName = QStringLiteral("TQ Kelvane");
    s.lockIcon = QStringLiteral(":/icon.lock.64.svg");
    s.unlockIcon = QStringLiteral(":/icon.unlock.64.svg");
    s.editIcon = QStringLiteral(":/icon.edit.64.svg");
    s.identifyOffIcon = QStringLiteral(":/icon.search-toggle-off.64.svg");
    s.identifyOnIcon = QStringLiteral(":/icon.search-toggle-on.64.svg");
    s.rebootIcon = QStringLiteral(":/icon.refresh.64.svg");
    s.webInterfaceIcon = QStringLiteral(":/icon.external-link.64.svg");
    s.protectedIcon = QStringLiteral(":/icon.protected.64.svg");
    return s;
}

inline void loadObjectList()
{
    auto [error, messages] = objectlist::loadObjectListFromFile(std::string(TQ_BINARY_DIR) + "/resources/obj_tq.eol");
    ASSERT_EQ(error, Error::Ok);
}

inline std::uint32_t idOf(char const* mnemonic)
{
    auto [error, id] = objectlist::mnemonicToId(mnemonic);
    EXPECT_EQ(error, Error::Ok) << mnemonic;
    return id;
}

// The objects of one answer, by mnemonic.
class Objects {
public:
    Objects& set(char const* m, int value)
    {
        DataBuffer b(DataType::Int32);
        b.push_back(value);
        m_values[idOf(m)] = b;
        return *this;
    }
    Objects& set(char const* m, char const* text)
    {
        m_values[idOf(m)] = DataBuffer(std::string(text));
        return *this;
    }
    Objects& set(char const* m, std::string const& text)
    {
        m_values[idOf(m)] = DataBuffer(text);
        return *this;
    }
    Objects& bytes(char const* m, std::vector<std::uint8_t> b)
    {
        m_values[idOf(m)] = DataBuffer(std::move(b), DataType::Byte);
        return *this;
    }
    Objects& raw(char const* m, DataBuffer b)
    {
        m_values[idOf(m)] = std::move(b);
        return *this;
    }
    Objects& drop(char const* m)
    {
        m_values.erase(idOf(m));
        return *this;
    }
    ObjectValues const& values() const { return m_values; }

private:
    ObjectValues m_values;
};

// A VR-1 unit with every object present and nothing protected.
inline Objects baseUnit()
{
    Objects o;
    o.set("DEV_TYPE", VR1)
        .set("DEV_NAME", "VR-1")
        .set("DEV_UNIT_NAME", "Stage left")
        .set("DEV_SERIAL", "SN000001")
        .set("DEV_PKG_VER", "2.15.0.8")
        .set("DEV_PKG_TAG", "")
        .set("DEV_ATTRIBUTES", 0x1000)
        .set("LYT_CURRENT", 7)
        .set("LYT_NAME", "Main")
        .set("PRS_CURRENT", 12)
        .set("PRS_NAME", "Show")
        .set("CFG_CURRENT", 3)
        .set("CFG_NAME", "Live")
        .set("HMI_BLINK_ENABLE", 0)
        .set("SYS_NETWORK_MODE_TARGET", 0)
        .set("HTTP_AUTH_ENABLE", 0)
        .bytes("HTTP_AUTH_HASH", std::vector<std::uint8_t>(16, 0xAB))
        .set("SEC_PASS_ENABLE", 0)
        .set("SEC_PIN_ENABLE", 0)
        .bytes("NETHOST_IP", {10, 77, 0, 10, 255, 255, 255, 0, 10, 77, 0, 1})
        .bytes("NETHOST_IP_R",
               {10, 77, 0, 10, 255, 255, 255, 0, 0, 0, 0, 0, 10, 78, 0, 10, 255, 255, 255, 0, 0, 0, 0, 0});
    return o;
}

inline MacAddress mac(std::uint8_t last)
{
    return MacAddress(std::array<std::uint8_t, 6>{0x02, 0x54, 0x51, 0x00, 0x00, last});
}

// Feeds one answer to the model as its GUI-thread step would (current generation).
inline void answer(DiscoveredDevicesModel& model, MacAddress const& m, std::string const& ip, Objects const& o)
{
    auto& impl = DiscoveredDevicesModelTestAccess::impl(model);
    DiscoveredUnits units;
    units[{m, 0}] = o.values();
    impl.applyUnitsDiscovered(impl.currentGeneration(), IPAddress(ip), units);
}

// An adapter that does not exist: the model's discovery cannot even be created, so no
// socket is opened; records come only from answer().
inline constexpr char const* NoAdapter = "tq-none0";
inline IPAddressInfo someAddress()
{
    return IPAddressInfo{IPAddress(std::string("10.77.0.1")), IPAddress(std::string("255.255.255.0"))};
}

// Runs the event loop until pred holds or the time is up.
inline bool waitFor(std::function<bool()> const& pred, int timeoutMs = 10000)
{
    QElapsedTimer t;
    t.start();
    while (!pred()) {
        if (t.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return true;
}

} // namespace modeltest
