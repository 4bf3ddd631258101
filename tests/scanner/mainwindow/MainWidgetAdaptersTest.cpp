// The main widget's adapter and address choice over AdapterWatch with the scripted fake back
// end: which adapter and address a table model is made for, what the settings keep, and
// what happens when adapters lose their addresses or vanish. The fake adapters do not exist
// on this host, so every discovery fails to start (its box is answered) and nothing is sent.
#include "MainWidgetTesting.h"

#include "ModalBox.h"
#include "QtTestApp.h"
#include "adapters/AdapterWatch.h"
#include "views/AdaptersListModel.h"
#include "winadapters/Fake.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <sstream>

namespace fake = tq::winadapters::fake;
namespace w = tq::winadapters;
using tq::adapters::AdapterWatch;
using tq::adapters::Interface;
using tq::adapters::IPAddress;
using tq::adapters::IPAddressInfo;

namespace {

constexpr std::uint32_t addr(int a, int b, int c, int d)
{
    return (static_cast<std::uint32_t>(a) << 24) | (static_cast<std::uint32_t>(b) << 16) |
           (static_cast<std::uint32_t>(c) << 8) | static_cast<std::uint32_t>(d);
}

struct FakeAdapter {
    std::string id;
    std::vector<w::AddressRecord::Unicast> addresses;
    bool enabled = true;
    bool connected = true;
};

FakeAdapter const kA{"{A}", {{addr(10, 1, 0, 1), 24}, {addr(10, 2, 0, 1), 24}}};
FakeAdapter const kB{"{B}", {{addr(10, 3, 0, 1), 24}}};
FakeAdapter const kDisabled{"{C}", {{addr(10, 4, 0, 1), 24}}, false, true};
FakeAdapter const kDisconnected{"{D}", {{addr(10, 4, 1, 1), 24}}, true, false};
FakeAdapter const kNoAddress{"{E}", {}};
FakeAdapter const kZ{"{Z}", {{addr(10, 6, 0, 1), 24}}};

std::string signatureOf(std::vector<FakeAdapter> const& adapters)
{
    std::map<std::string, std::string> lines;
    for (auto const& a : adapters) {
        std::ostringstream line;
        line << a.enabled << a.connected << a.addresses.size();
        lines[a.id] = line.str();
    }
    std::string text;
    for (auto const& [id, line] : lines)
        text += id + ":" + line + ";";
    return text;
}

// Keeps the watcher observing for the whole suite and knows what it last reported, so that
// a test can wait until a new script has been taken up before it makes a widget.
class WatchMirror : public AdapterWatch::Observer {
public:
    WatchMirror() { AdapterWatch::getInstance().registerObserver(this); }

    std::string signature()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<FakeAdapter> list;
        for (auto const& [id, i] : m_interfaces) {
            FakeAdapter a{id, {}, i.isEnabled, i.isConnected};
            a.addresses.resize(i.ipAddressInfos.size());
            list.push_back(a);
        }
        return signatureOf(list);
    }

    void onInterfaceAdded(Interface const& i) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (i.type == Interface::Type::Ethernet)
            m_interfaces[i.id] = i;
    }
    void onInterfaceRemoved(std::string const& id) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_interfaces.erase(id);
    }
    void onEnabledStateChanged(std::string const& id, bool v) override
    {
        change(id, [v](Interface& i) { i.isEnabled = v; });
    }
    void onConnectedStateChanged(std::string const& id, bool v) override
    {
        change(id, [v](Interface& i) { i.isConnected = v; });
    }
    void onAliasChanged(std::string const&, std::string const&) override {}
    void onIPAddressInfosChanged(std::string const& id, std::vector<IPAddressInfo> const& infos) override
    {
        change(id, [&infos](Interface& i) { i.ipAddressInfos = infos; });
    }
    void onGatewaysChanged(std::string const&, std::vector<IPAddress> const&) override {}

private:
    template <typename Fn>
    void change(std::string const& id, Fn fn)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_interfaces.find(id);
        if (it != m_interfaces.end())
            fn(it->second);
    }

    std::mutex m_mutex;
    std::map<std::string, Interface> m_interfaces;
};

WatchMirror& mirror()
{
    static WatchMirror* const instance = new WatchMirror; // observes until the process ends
    return *instance;
}

// Scripts the fake back end and waits until the watcher has reported it.
::testing::AssertionResult script(std::vector<FakeAdapter> const& adapters)
{
    std::vector<w::WmiObject> objects;
    std::vector<w::AddressRecord> records;
    int n = 0;
    for (auto const& a : adapters) {
        std::wstring const id(a.id.begin(), a.id.end());
        wchar_t mac[13];
        std::swprintf(mac, 13, L"0011223344%02X", ++n);
        objects.push_back(fake::netAdapter(id, 6, mac, L"alias " + id, a.enabled ? 2 : 3, a.connected ? 1 : 2));
        records.push_back(fake::addressEntry(a.id, w::IF_TYPE_ETHERNET_CSMACD, a.addresses, {},
                                             a.connected ? w::IfOperStatusUp : w::IfOperStatusDown));
    }
    fake::setWmiObjects(objects);
    fake::setAddressList(records);
    std::string const wanted = signatureOf(adapters);
    if (!mwtest::waitFor([&] { return mirror().signature() == wanted; }))
        return ::testing::AssertionFailure() << "the watcher reports " << mirror().signature() << ", not " << wanted;
    return ::testing::AssertionSuccess();
}

class MainWidgetAdapters : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(mwtest::kSettingsFolder);
        tq::testsupport::testApplication();
        mirror();
        mwtest::clearSettings();
    }

    // A widget over the scripted adapters, once its adapter list shows all of them.
    std::unique_ptr<MainWidget> makeWidget(std::size_t adapterCount)
    {
        auto widget = std::make_unique<MainWidget>();
        MainWidget::Impl& impl = MainWidgetTestAccess::impl(*widget);
        EXPECT_TRUE(mwtest::waitFor([&] { return impl.adaptersComboBox->count() == static_cast<int>(adapterCount); }));
        mwtest::drainQueued();
        return widget;
    }

    static std::string currentAdapterId(MainWidget::Impl& impl)
    {
        auto const adapter = impl.adapterAt(impl.adaptersComboBox->currentIndex());
        return adapter ? adapter->id : std::string();
    }

    // Every discovery here fails to start, and the raw sender cannot be made: their boxes.
    QApplication& app = tq::testsupport::testApplication(); // before any timer
    tq::testsupport::ModalBoxAnswerer answerer{QMessageBox::Ok};
};

struct SelectionCase {
    char const* name;
    std::vector<FakeAdapter> adapters;
    QVariant storedAdapter;
    QVariant storedAddress;
    std::string adapter; // current adapter afterwards ("" for the first one listed)
    QString address;     // current address text afterwards
    bool table;          // a table model exists
    QVariant adapterKey; // Adapters afterwards
    QVariant addressKey; // IpAddress afterwards
};

TEST_F(MainWidgetAdapters, SelectionAtStart)
{
    // clang-format off
    SelectionCase const cases[] = {
        {"no stored adapter: the first row and its first address", {kA}, {}, {}, "{A}", "10.1.0.1", true, {}, {}},
        {"no stored adapter, two adapters: the first row listed", {kA, kB}, {}, {}, "", "", true, {}, {}},
        {"stored adapter", {kA, kB}, "{B}", {}, "{B}", "10.3.0.1", true, "{B}", {}},
        {"stored address", {kA, kB}, "{A}", "10.2.0.1", "{A}", "10.2.0.1", true, "{A}", "10.2.0.1"},
        {"stored address missing: the first address, key cleared", {kA, kB}, "{A}", "10.9.9.9", "{A}", "10.1.0.1",
         true, "{A}", {}},
        {"disabled adapter: no table", {kDisabled}, {}, {}, "{C}", "10.4.0.1", false, {}, {}},
        {"disconnected adapter: no table", {kDisconnected}, {}, {}, "{D}", "10.4.1.1", false, {}, {}},
        {"adapter without addresses: no table, the address kept", {kNoAddress}, "{E}", "10.5.0.1", "{E}", "", false,
         "{E}", "10.5.0.1"},
    };
    // clang-format on
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        mwtest::clearSettings();
        if (c.storedAdapter.isValid())
            Settings::getInstance()->setValue(Settings::Key::Adapters, c.storedAdapter);
        if (c.storedAddress.isValid())
            Settings::getInstance()->setValue(Settings::Key::IpAddress, c.storedAddress);
        ASSERT_TRUE(script(c.adapters));
        auto widget = makeWidget(c.adapters.size());
        MainWidget::Impl& impl = MainWidgetTestAccess::impl(*widget);

        std::string const adapter = c.adapter.empty() ? impl.adapterAt(0)->id : c.adapter;
        EXPECT_EQ(impl.adaptersComboBox->currentIndex(), impl.adaptersModel->indexOfInterface(adapter).row());
        if (!c.address.isEmpty() || c.adapter.empty())
            EXPECT_EQ(impl.ipAddressComboBox->currentText(),
                      c.address.isEmpty() ? impl.ipAddressComboBox->itemText(0) : c.address);
        else
            EXPECT_EQ(impl.ipAddressComboBox->count(), 0);
        EXPECT_EQ(impl.deviceModel != nullptr, c.table);
        if (c.table)
            EXPECT_EQ(impl.modelAdapterId, adapter);
        else
            EXPECT_EQ(impl.deviceCountLabel->text(), "0");
        EXPECT_EQ(Settings::getInstance()->getValue(Settings::Key::Adapters), c.adapterKey);
        EXPECT_EQ(Settings::getInstance()->getValue(Settings::Key::IpAddress), c.addressKey);
    }
}

TEST_F(MainWidgetAdapters, UserPicksTheSameOrAnotherAdapter)
{
    Settings::getInstance()->setValue(Settings::Key::Adapters, "{A}");
    Settings::getInstance()->setValue(Settings::Key::IpAddress, "10.2.0.1");
    ASSERT_TRUE(script({kA, kB}));
    auto widget = makeWidget(2);
    MainWidget::Impl& impl = MainWidgetTestAccess::impl(*widget);
    ASSERT_EQ(impl.ipAddressComboBox->currentText(), "10.2.0.1");

    // The same adapter: nothing changes in the file.
    int const rowA = impl.adaptersModel->indexOfInterface("{A}").row();
    int const rowB = impl.adaptersModel->indexOfInterface("{B}").row();
    ASSERT_EQ(impl.adaptersComboBox->currentIndex(), rowA);
    impl.adaptersComboBox->activated(rowA);
    EXPECT_EQ(Settings::getInstance()->getValue(Settings::Key::Adapters), QVariant("{A}"));
    EXPECT_EQ(Settings::getInstance()->getValue(Settings::Key::IpAddress), QVariant("10.2.0.1"));

    // Another one: stored, its address forgotten, its first address scanned.
    impl.adaptersComboBox->setCurrentIndex(rowB);
    impl.adaptersComboBox->activated(rowB);
    EXPECT_EQ(Settings::getInstance()->getValue(Settings::Key::Adapters), QVariant("{B}"));
    EXPECT_FALSE(Settings::getInstance()->getValue(Settings::Key::IpAddress).isValid());
    EXPECT_EQ(impl.modelAdapterId, "{B}");
    EXPECT_EQ(impl.ipAddressComboBox->currentText(), "10.3.0.1");

    // The user picks an address.
    impl.ipAddressComboBox->textActivated("10.3.0.1");
    EXPECT_EQ(Settings::getInstance()->getValue(Settings::Key::IpAddress), QVariant("10.3.0.1"));
}

TEST_F(MainWidgetAdapters, ChosenAdapterVanishing)
{
    Settings::getInstance()->setValue(Settings::Key::Adapters, "{A}");
    ASSERT_TRUE(script({kA, kB}));
    auto widget = makeWidget(2);
    MainWidget::Impl& impl = MainWidgetTestAccess::impl(*widget);
    ASSERT_EQ(impl.modelAdapterId, "{A}");

    // The stored adapter itself goes: forgotten; the table moves to the one that is left.
    ASSERT_TRUE(script({kB}));
    ASSERT_TRUE(mwtest::waitFor([&] { return impl.adaptersComboBox->count() == 1; }));
    mwtest::drainQueued();
    EXPECT_FALSE(Settings::getInstance()->getValue(Settings::Key::Adapters).isValid());
    EXPECT_EQ(currentAdapterId(impl), "{B}");
    EXPECT_EQ(impl.modelAdapterId, "{B}");

    // The list empties: no table, no discovery, no sender, no addresses.
    ASSERT_TRUE(script({}));
    ASSERT_TRUE(mwtest::waitFor([&] { return impl.adaptersComboBox->count() == 0; }));
    mwtest::drainQueued();
    EXPECT_EQ(impl.deviceModel, nullptr);
    EXPECT_EQ(impl.rawSender, nullptr);
    EXPECT_EQ(impl.ipAddressComboBox->count(), 0);
    EXPECT_EQ(impl.deviceCountLabel->text(), "0");
    EXPECT_TRUE(impl.scanButton->isEnabled());
}

TEST_F(MainWidgetAdapters, AbsentStoredAdapterSurvivesOtherRemovalsAndIsTakenWhenItComes)
{
    Settings::getInstance()->setValue(Settings::Key::Adapters, "{Z}");
    ASSERT_TRUE(script({kA, kB}));
    auto widget = makeWidget(2);
    MainWidget::Impl& impl = MainWidgetTestAccess::impl(*widget);
    EXPECT_EQ(impl.adaptersComboBox->currentIndex(), 0);

    ASSERT_TRUE(script({kA}));
    ASSERT_TRUE(mwtest::waitFor([&] { return impl.adaptersComboBox->count() == 1; }));
    mwtest::drainQueued();
    EXPECT_EQ(Settings::getInstance()->getValue(Settings::Key::Adapters), QVariant("{Z}"));

    ASSERT_TRUE(script({kA, kZ}));
    ASSERT_TRUE(mwtest::waitFor([&] { return impl.adaptersComboBox->count() == 2; }));
    mwtest::drainQueued();
    EXPECT_EQ(currentAdapterId(impl), "{Z}");
    EXPECT_EQ(impl.modelAdapterId, "{Z}");
    EXPECT_EQ(impl.ipAddressComboBox->currentText(), "10.6.0.1");
}

TEST_F(MainWidgetAdapters, UnpluggedCableKeepsTheChosenAddress)
{
    Settings::getInstance()->setValue(Settings::Key::Adapters, "{A}");
    Settings::getInstance()->setValue(Settings::Key::IpAddress, "10.2.0.1");
    ASSERT_TRUE(script({kA, kB}));
    auto widget = makeWidget(2);
    MainWidget::Impl& impl = MainWidgetTestAccess::impl(*widget);
    ASSERT_EQ(impl.ipAddressComboBox->currentText(), "10.2.0.1");

    FakeAdapter unplugged{"{A}", {}, true, false};
    ASSERT_TRUE(script({unplugged, kB}));
    ASSERT_TRUE(mwtest::waitFor([&] { return impl.ipAddressComboBox->count() == 0; }));
    mwtest::drainQueued();
    EXPECT_EQ(Settings::getInstance()->getValue(Settings::Key::IpAddress), QVariant("10.2.0.1"));

    ASSERT_TRUE(script({kA, kB}));
    ASSERT_TRUE(mwtest::waitFor([&] { return impl.ipAddressComboBox->count() == 2; }));
    mwtest::drainQueued();
    EXPECT_EQ(impl.ipAddressComboBox->currentText(), "10.2.0.1");
    EXPECT_EQ(impl.modelAdapterId, "{A}");
}

TEST_F(MainWidgetAdapters, AnotherAddressDuringAScan)
{
    ASSERT_TRUE(script({kA}));
    auto widget = makeWidget(1);
    MainWidget::Impl& impl = MainWidgetTestAccess::impl(*widget);
    ASSERT_NE(impl.deviceModel, nullptr);
    ASSERT_TRUE(mwtest::waitFor([&] { return impl.packetCaptureReady.load(); }));
    mwtest::drainQueued();
    answerer.clear();

    impl.scanStarted(); // a scan runs: Refresh is disabled until it ends
    ASSERT_FALSE(impl.scanButton->isEnabled());
    // Another address: the scanning model goes, and the new one's discovery fails to start,
    // so no end of scan will ever come: Refresh is enabled with the reset.
    impl.ipAddressComboBox->setCurrentIndex(1);
    EXPECT_TRUE(impl.scanButton->isEnabled());
    // The failures of the discovery and of the raw sender (no such adapter here) are not
    // shown inside the handler, where a box's event loop could run adapter reports that
    // change the list under it: their boxes open from the event loop afterwards.
    EXPECT_TRUE(answerer.seen().isEmpty());
    ASSERT_TRUE(answerer.waitForCount(2));
    QStringList texts{answerer.seen()[0].text, answerer.seen()[1].text};
    texts.sort();
    EXPECT_TRUE(texts[0].startsWith("Discovery service failed to start, reason: ")) << texts[0].toStdString();
    EXPECT_TRUE(texts[1].startsWith("No packet capture driver running.It may be stopped or not installed, reason: "))
        << texts[1].toStdString();
    EXPECT_EQ(impl.ipAddressComboBox->currentText(), "10.2.0.1");
    EXPECT_EQ(impl.rawSender, nullptr);
}

} // namespace
