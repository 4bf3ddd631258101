#pragma once
// Shared pieces of the main widget suites that run against the simulated fleet: the fleet of
// the suite (scanner side entered before any thread starts), a widget whose table shows the
// fleet and whose raw sender is wrapped by a recorder, and journal look-ups.

#include "MainWidgetTesting.h"

#include "FileContents.h"
#include "Fleet.h"
#include "ModalBox.h"
#include "QtTestApp.h"
#include "varnlib/ObjectList.h"
#include "varnlib/RawSender.h"
#include "varnlib/Request.h"

#include <gtest/gtest.h>

#include <QAbstractItemModel>
#include <QPointer>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace mwtest {

// What the widget handed to its raw sender.
struct SentBatch {
    tq::adapters::MacAddress mac;
    tq::adapters::IPAddress ip;
    std::vector<tq::varn::Request> requests;
};

struct SendLog {
    std::vector<SentBatch> sent;
    std::optional<int> failWith; // answer this code instead of sending
};

// Wraps the widget's real raw sender: records every batch, then sends it (or fails with the
// scripted code).
class RecordingRawSender : public tq::varn::RawSender {
public:
    RecordingRawSender(tq::varn::RawSender* real, std::shared_ptr<SendLog> log)
        : m_real(real)
        , m_log(std::move(log))
    {}

    int send(tq::adapters::MacAddress const& mac, tq::adapters::IPAddress const& ip,
             tq::varn::Batch const& batch) override
    {
        m_log->sent.push_back({mac, ip, batch.requests()});
        if (m_log->failWith)
            return *m_log->failWith;
        return m_real != nullptr ? m_real->send(mac, ip, batch) : 4;
    }
    void destroy() noexcept override
    {
        if (m_real != nullptr)
            m_real->destroy();
        delete this;
    }

private:
    ~RecordingRawSender() override = default;

    tq::varn::RawSender* m_real;
    std::shared_ptr<SendLog> m_log;
};

// Puts the recorder around the Impl's current raw sender.
inline void wrapRawSender(MainWidget::Impl& impl, std::shared_ptr<SendLog> const& log)
{
    tq::varn::RawSender* real = impl.rawSender.release();
    impl.rawSender.reset(new RecordingRawSender(real, log));
}

// Waits until the object is deleted. A widget closed with WA_DeleteOnClose from test code
// (outside any event loop) posts its deletion at loop level 0, which the short nested loops of
// waitFor do not run; the program's own closes happen inside its event loop.
template <typename T>
bool waitDeleted(QPointer<T> const& object, int timeoutMs = 15000)
{
    return waitFor(
        [&] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return object.isNull();
        },
        timeoutMs);
}

// The view's row of a unit (by the MAC column's text), -1 when absent.
inline int rowOf(QAbstractItemModel const* model, QString const& mac)
{
    for (int row = 0; model != nullptr && row < model->rowCount(); ++row) {
        if (model->index(row, 3).data().toString() == mac)
            return row;
    }
    return -1;
}

inline bool scanApplied(MainWidget::Impl& impl)
{
    return impl.deviceModel && impl.scanButton->isEnabled() && !impl.deviceModel->discoveryModel().isScanning();
}

// The fleet of a suite: one per test program, entered before Qt and varnlib start threads.
class FleetSuite : public ::testing::Test {
protected:
    static void startFleet(char const* json)
    {
        fleet = new tqtest::Fleet(tqtest::FleetOptions::json(json));
        if (fleet->ok())
            entered = fleet->enterScannerSide();
        tq::testsupport::testApplication();
        objectListText = tqtest::readFile(std::string(TQ_BINARY_DIR) + "/resources/obj_tq.eol");
        objectListLoaded = restoreObjectList();
    }
    static void stopFleet()
    {
        if (entered)
            fleet->leaveScannerSide();
        delete fleet;
        fleet = nullptr;
    }
    static bool restoreObjectList()
    {
        auto [error, messages] = tq::varn::objectlist::loadObjectListFromText(objectListText);
        return error == tq::varn::Error::Ok;
    }

    void SetUp() override
    {
        ASSERT_TRUE(kSettingsFolder);
        ASSERT_TRUE(fleet->ok()) << fleet->error();
        ASSERT_TRUE(entered);
        ASSERT_TRUE(objectListLoaded);
        clearSettings();
    }
    void TearDown() override
    {
        widget.reset();
        restoreObjectList();
    }

    // A shown widget whose table holds `units` rows after a finished scan, with its raw sender
    // (wrapped by the recorder) and packet capture available.
    void makeWidget(int units)
    {
        widget = std::make_unique<MainWidget>();
        widget->resize(1530, 564);
        widget->show();
        impl = &MainWidgetTestAccess::impl(*widget);
        ASSERT_TRUE(waitFor(
            [&] { return impl->deviceCountLabel->text() == QString::number(units) && scanApplied(*impl); }, 30000))
            << "count " << impl->deviceCountLabel->text().toStdString() << ", shown: " << shownUnits();
        ASSERT_TRUE(
            waitFor([&] { return impl->rawSender != nullptr && impl->deviceModel->isPacketCaptureAvailable(); }));
        log = std::make_shared<SendLog>();
        wrapRawSender(*impl, log);
    }

    std::string shownUnits() const
    {
        std::string text;
        for (int row = 0; view() != nullptr && row < view()->rowCount(); ++row)
            text += view()->index(row, 3).data().toString().toStdString() + " ";
        return text;
    }

    QAbstractItemModel* view() const { return impl->deviceListTableView->model(); }
    int row(char const* mac) const { return rowOf(view(), QString::fromLatin1(mac)); }
    QModelIndex cell(char const* mac, int column) const { return view()->index(row(mac), column); }

    // A fleet command that must succeed; callable from the box answerers' lambdas too.
    static void control(std::string const& json) { ASSERT_TRUE(fleet->command(json)); }
    static std::size_t probesOf(std::string const& mac) { return fleet->probeCount(mac); }

    // Presses Refresh and waits until that scan probed the unit and was applied to the table.
    bool rescan(std::string const& mac, int timeoutMs = 30000)
    {
        std::size_t const before = probesOf(mac);
        impl->scanButton->click();
        return waitFor([&] { return probesOf(mac) > before && scanApplied(*impl); }, timeoutMs);
    }

    // A journal mark; returns its sequence number.
    static long mark()
    {
        static int n = 0;
        std::string const text = "m" + std::to_string(++n);
        fleet->control(R"({"cmd": "journal-mark", "text": ")" + text + R"("})");
        auto const found = fleet->waitForJournal({{"event", "mark"}, {"text", text}}, 1, std::chrono::seconds(5));
        EXPECT_EQ(found.size(), 1u);
        return found.empty() ? -1 : std::stol(found[0].at("seq"));
    }

    // The journal lines after the mark that match, once there are `count` of them (fewer after
    // the time-out).
    static std::vector<tqtest::JournalEntry> eventsAfter(long markSeq, tqtest::JournalEntry const& match,
                                                         std::size_t count = 1, int timeoutMs = 10000)
    {
        std::vector<tqtest::JournalEntry> found;
        waitFor(
            [&] {
                found.clear();
                for (auto const& e : fleet->journal()) {
                    bool matches = std::stol(e.at("seq")) > markSeq;
                    for (auto const& [key, value] : match)
                        matches = matches && e.count(key) && e.at(key) == value;
                    if (matches)
                        found.push_back(e);
                }
                return found.size() >= count;
            },
            timeoutMs);
        return found;
    }

    // The raw writes applied after the mark, once there are at least `count` of them.
    static std::vector<tqtest::JournalEntry> rawWritesAfter(long markSeq, std::size_t count)
    {
        std::vector<tqtest::JournalEntry> writes;
        waitFor(
            [&] {
                writes.clear();
                for (auto const& e : fleet->journal()) {
                    auto via = e.find("via");
                    if (via != e.end() && via->second == "raw" && e.count("op") && std::stol(e.at("seq")) > markSeq)
                        writes.push_back(e);
                }
                return writes.size() >= count;
            },
            5000);
        return writes;
    }

    static tqtest::Fleet* fleet;
    static bool entered;
    static bool objectListLoaded;
    static std::string objectListText;

    std::unique_ptr<MainWidget> widget;
    MainWidget::Impl* impl = nullptr;
    std::shared_ptr<SendLog> log;
};

inline tqtest::Fleet* FleetSuite::fleet = nullptr;
inline bool FleetSuite::entered = false;
inline bool FleetSuite::objectListLoaded = false;
inline std::string FleetSuite::objectListText;

} // namespace mwtest
