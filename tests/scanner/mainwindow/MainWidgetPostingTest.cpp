// The posting rule of the main widget: reports made on other threads while the GUI thread is
// busy return at once and take effect later on the GUI thread, in order; reports of a
// replaced table model are dropped; the launcher's start question is answered on the GUI
// thread, and released when the widget is destroyed first.
#include "MainWidgetTesting.h"

#include "ModalBox.h"
#include "QtTestApp.h"
#include "winadapters/Fake.h"

#include <gtest/gtest.h>

#include <QCheckBox>

#include <chrono>
#include <future>
#include <optional>
#include <thread>

namespace fake = tq::winadapters::fake;
namespace w = tq::winadapters;
using tq::varn::DiscoveredDevicesModel;
using tq::varn::NpfServiceLauncher;
using namespace std::chrono_literals;

namespace {

// One adapter that does not exist on this host: every table model's discovery fails to
// start (its box is answered), so the scan reports come only from the test.
void scriptOneAdapter()
{
    fake::setWmiObjects({fake::netAdapter(L"{P}", 6, L"001122334401", L"posting")});
    fake::setAddressList(
        {fake::addressEntry("{P}", w::IF_TYPE_ETHERNET_CSMACD,
                            {{(10u << 24) | (8u << 16) | 1u, 24}, {(10u << 24) | (9u << 16) | 1u, 24}})});
}

DiscoveredDevicesModel::Delegate* relayOf(tq::varn::DiscoveredDevicesTableModel* model)
{
    for (QObject* child : model->children()) {
        if (auto* relay = dynamic_cast<DiscoveredDevicesModel::Delegate*>(child))
            return relay;
    }
    return nullptr;
}

// A launcher with the question channel of a real check (this platform's launcher never asks):
// questions stay open until answered, and shutDown releases them.
class AskingLauncher : public NpfServiceLauncher {
public:
    void startService() override {}
    void destroy() override { delete this; }
    void shutDown() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_shutDown = true;
        for (auto& q : m_questions)
            q->release();
    }
    std::shared_ptr<Question> openQuestion() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto question = std::make_shared<Question>();
        if (m_shutDown)
            question->release();
        m_questions.push_back(question);
        return question;
    }

private:
    std::mutex m_mutex;
    bool m_shutDown = false;
    std::vector<std::shared_ptr<Question>> m_questions;
};

class MainWidgetPosting : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(mwtest::kSettingsFolder);
        tq::testsupport::testApplication();
        mwtest::clearSettings();
        answerer.emplace(QMessageBox::Ok);
        scriptOneAdapter();
        widget = std::make_unique<MainWidget>();
        ASSERT_TRUE(mwtest::waitFor([&] { return impl().deviceModel != nullptr; }));
        // The launcher of this platform reports the service running at once.
        ASSERT_TRUE(mwtest::waitFor([&] { return impl().packetCaptureReady.load(); }));
        mwtest::drainQueued();
        answerer->clear();
    }
    void TearDown() override
    {
        widget.reset();
        fake::reset();
    }

    MainWidget::Impl& impl() { return MainWidgetTestAccess::impl(*widget); }

    void useAskingLauncher()
    {
        impl().launcher.reset(new AskingLauncher);
        impl().launcherForQuestions = impl().launcher.get();
    }

    // Runs the calls on another thread while this (the GUI) thread waits without running its
    // event loop; true when every call returned meanwhile.
    static bool callWhileBusy(std::function<void()> const& calls)
    {
        std::promise<void> done;
        auto finished = done.get_future();
        std::thread t([&] {
            calls();
            done.set_value();
        });
        bool const returned = finished.wait_for(20s) == std::future_status::ready;
        t.join();
        return returned;
    }

    QApplication& app = tq::testsupport::testApplication(); // before any timer
    std::optional<tq::testsupport::ModalBoxAnswerer> answerer;
    std::unique_ptr<MainWidget> widget;
};

TEST_F(MainWidgetPosting, DiscoveryReportsFromAnotherThreadRunInOrder)
{
    auto* relay = relayOf(impl().deviceModel.get());
    ASSERT_NE(relay, nullptr);
    ASSERT_TRUE(impl().scanButton->isEnabled());

    std::string reason = "reason one";
    ASSERT_TRUE(callWhileBusy([&] {
        relay->onScanStarted();
        relay->onDiscoveryError(reason.c_str());
        relay->onScanFinished();
        relay->onScanStarted();
    }));
    reason = "overwritten"; // the report carries its own copy of the text
    EXPECT_TRUE(impl().scanButton->isEnabled()) << "nothing ran while the GUI thread was busy";

    // Started, finished, started again: in this order Refresh ends up disabled.
    mwtest::drainQueued();
    EXPECT_FALSE(impl().scanButton->isEnabled());
    ASSERT_TRUE(answerer->waitForCount(1));
    EXPECT_EQ(answerer->seen()[0].text, "Discovery service failed to start, reason: reason one");
    EXPECT_EQ(answerer->seen()[0].icon, QMessageBox::Critical);
    EXPECT_EQ(answerer->seen()[0].title, "");
    EXPECT_EQ(answerer->seen()[0].parent, widget.get());

    ASSERT_TRUE(callWhileBusy([&] { relay->onScanFinished(); }));
    mwtest::drainQueued();
    EXPECT_TRUE(impl().scanButton->isEnabled());
}

TEST_F(MainWidgetPosting, EndOfScanOfAReplacedModelIsDropped)
{
    auto* oldRelay = relayOf(impl().deviceModel.get());
    ASSERT_NE(oldRelay, nullptr);
    oldRelay->onScanStarted(); // on the GUI thread: at once
    ASSERT_FALSE(impl().scanButton->isEnabled());

    // The old model's scan ends on a library thread; before the GUI thread gets to it, the
    // user picks the other address and the new model's scan begins.
    ASSERT_TRUE(callWhileBusy([&] { oldRelay->onScanFinished(); }));
    impl().ipAddressComboBox->setCurrentIndex(1);
    ASSERT_EQ(impl().ipAddressComboBox->currentText(), "10.9.0.1");
    auto* newRelay = relayOf(impl().deviceModel.get());
    ASSERT_NE(newRelay, nullptr);
    newRelay->onScanStarted();

    mwtest::drainQueued();
    EXPECT_FALSE(impl().scanButton->isEnabled()) << "the new scan still runs";
    newRelay->onScanFinished();
    EXPECT_TRUE(impl().scanButton->isEnabled());
}

TEST_F(MainWidgetPosting, LauncherReportsFromAnotherThread)
{
    ASSERT_TRUE(callWhileBusy([&] {
        impl().onNotInstalled();
        impl().onStartFailed();
    }));
    EXPECT_TRUE(impl().packetCaptureReady) << "nothing ran while the GUI thread was busy";
    ASSERT_TRUE(answerer->waitForCount(2));
    EXPECT_FALSE(impl().packetCaptureReady);
    QStringList titles{answerer->seen()[0].title, answerer->seen()[1].title};
    titles.sort();
    EXPECT_EQ(titles, (QStringList{"TQ Kelvane", "TQ Kelvane - no packet library installed"}));
    for (auto const& box : answerer->seen()) {
        EXPECT_EQ(box.icon, QMessageBox::Warning);
        EXPECT_EQ(box.parent, widget.get());
        if (box.title == "TQ Kelvane")
            EXPECT_EQ(box.text, "The packet library service could not start");
        else
            EXPECT_EQ(box.text, "A packet library (either Npcap or Winpcap) is required for TQ Kelvane to provide the "
                                "ability to change device Name, IP and HTTP authentication settings, activate "
                                "identify, reboot or redundancy.");
    }

    ASSERT_TRUE(callWhileBusy([&] { impl().onRunning(); }));
    EXPECT_FALSE(impl().packetCaptureReady);
    EXPECT_TRUE(mwtest::waitFor([&] { return impl().packetCaptureReady.load(); }));
}

TEST_F(MainWidgetPosting, StartQuestionIsAnsweredOnTheGuiThread)
{
    struct Case {
        NpfServiceLauncher::ServiceKind kind;
        QMessageBox::StandardButton button;
        bool keepChecked;
        int answer;
        char const* title;
    };
    Case const cases[] = {
        {NpfServiceLauncher::ServiceKind(0), QMessageBox::Yes, true, 2, "TQ Kelvane - npcap not started"},
        {NpfServiceLauncher::ServiceKind(1), QMessageBox::Yes, false, 1, "TQ Kelvane - npf not started"},
        {NpfServiceLauncher::ServiceKind(0), QMessageBox::No, true, 0, "TQ Kelvane - npcap not started"},
    };
    useAskingLauncher();
    answerer.reset(); // each case answers its own question
    for (auto const& c : cases) {
        SCOPED_TRACE(c.title);
        tq::testsupport::ModalBoxAnswerer asker([&c](tq::testsupport::ModalBox const&) {
            if (!c.keepChecked) {
                if (auto* box = qobject_cast<QMessageBox*>(tq::testsupport::activeModalDialog()))
                    box->checkBox()->setChecked(false);
            }
            return c.button == QMessageBox::Yes ? QStringLiteral("Yes") : QStringLiteral("No");
        });
        auto answer = std::async(std::launch::async, [&] { return impl().askStart(c.kind); });
        ASSERT_TRUE(mwtest::waitFor([&] { return answer.wait_for(0s) == std::future_status::ready; }));
        EXPECT_EQ(answer.get(), c.answer);
        ASSERT_EQ(asker.seen().size(), 1);
        EXPECT_EQ(asker.seen()[0].title, c.title);
        EXPECT_EQ(asker.seen()[0].icon, QMessageBox::Warning);
        EXPECT_EQ(asker.seen()[0].defaultButton, "&Yes");
    }
}

// The program's end: the event loop has returned, so a question queued to the GUI thread
// can never be shown; destroying the widget must release it rather than wait for it. (The
// asking thread stands in for the launcher's check thread, which this platform never needs.)
TEST_F(MainWidgetPosting, DestroyingTheWidgetReleasesAPendingStartQuestion)
{
    useAskingLauncher();
    auto answer =
        std::async(std::launch::async, [this] { return impl().askStart(NpfServiceLauncher::ServiceKind(0)); });
    // No event loop runs here, as after QApplication::exec returned.
    while (impl().questionsAsked.load() == 0 && answer.wait_for(0s) != std::future_status::ready)
        std::this_thread::yield();
    ASSERT_NE(answer.wait_for(0s), std::future_status::ready) << "answered early: " << answer.get();
    widget.reset();
    ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(answer.get(), 0) << "DoNotStart";
    mwtest::drainQueued();
    EXPECT_TRUE(answerer->seen().isEmpty()) << "no question shows after the widget is gone";
}

} // namespace
