// The units' file-server login: the main widget reads it from the settings file when it is
// made, and every CurlHelper made afterwards logs in with it; an absent, empty or unusable
// value gives the factory login. Checked against two real FTP servers: one with the factory
// login, one with a login of its own.
#include "TransferTesting.h"

#include "FileServers.h"
#include "QtTestApp.h"
#include "TempDir.h"
#include "transfer/CurlHelper.h"
#include "winadapters/Fake.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>

namespace fake = tq::winadapters::fake;
namespace w = tq::winadapters;

namespace {

// What the widget's start-up does with the stored value, seen through a listing of each server.
TEST(MainWidgetLogin, TheStoredLoginIsTheOneTransfersUse)
{
    ASSERT_TRUE(mwtest::kSettingsFolder);
    tq::testsupport::testApplication();

    tqtest::TempDir dir("tq-login");
    std::filesystem::create_directories(dir.path() / "logs");
    dir.file("logs/unit.log", "entry\n");

    tqtest::FileServer factoryServer;
    ASSERT_TRUE(factoryServer.start(tqtest::FileServer::Kind::Ftp, dir.path().string())) << factoryServer.error();
    tqtest::FileServerOptions own;
    own.user = "field";
    own.password = "n0t:factory";
    tqtest::FileServer ownServer;
    ASSERT_TRUE(ownServer.start(tqtest::FileServer::Kind::Ftp, dir.path().string(), own)) << ownServer.error();

    struct Case {
        char const* what;
        std::optional<QString> stored; // nullopt: the key is absent
        bool factoryLists;
        bool ownLists;
    };
    std::vector<Case> const cases{
        {"absent", std::nullopt, true, false},
        {"the server's own", QStringLiteral("field:n0t:factory"), false, true},
        {"wrong password", QStringLiteral("vax:wrong"), false, false},
        {"empty", QString(), true, false},
        {"no password part", QStringLiteral("field"), true, false},
        {"no user", QStringLiteral(":n0t:factory"), true, false},
        {"a line break", QStringLiteral("field:n0t:factory\r\nNOOP"), true, false},
        // After a stored login, an absent one goes back to the factory login.
        {"absent again", std::nullopt, true, false},
    };

    // One adapter that does not exist here: no discovery runs and no unit is listed.
    fake::setWmiObjects({fake::netAdapter(L"{L}", 6, L"00112233440a", L"login")});
    fake::setAddressList({fake::addressEntry("{L}", w::IF_TYPE_ETHERNET_CSMACD, {{(10u << 24) | 1u, 24}})});
    mwtest::ModalDriver driver;

    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        mwtest::clearSettings();
        if (c.stored) {
            Settings::getInstance()->setValue(Settings::UnitLogin, *c.stored);
            Settings::getInstance()->sync();
        }
        auto widget = std::make_unique<MainWidget>();
        MainWidget::Impl& impl = MainWidgetTestAccess::impl(*widget);
        ASSERT_TRUE(mwtest::waitFor([&] { return impl.deviceModel != nullptr; }));
        ASSERT_TRUE(mwtest::waitFor([&] { return impl.packetCaptureReady.load(); }));

        CurlHelper curl;
        ASSERT_TRUE(curl.isValid());
        auto const factoryList = curl.listDirectory(factoryServer.baseUrl() + "/logs/");
        auto const ownList = curl.listDirectory(ownServer.baseUrl() + "/logs/");
        EXPECT_EQ(factoryList.result == CurlHelper::Ok, c.factoryLists);
        EXPECT_EQ(ownList.result == CurlHelper::Ok, c.ownLists);
        for (auto const* list : {&factoryList, &ownList}) {
            if (list->result == CurlHelper::Ok) {
                EXPECT_EQ(list->files, std::vector<std::string>{"unit.log"});
            }
        }
        // The program only reads the key.
        EXPECT_EQ(Settings::getInstance()->contains(Settings::UnitLogin), c.stored.has_value());
    }
    mwtest::clearSettings();
    fake::reset();
}

} // namespace
