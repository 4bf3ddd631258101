// The HTTP authentication dialog with a recording sender: the current-password gate, the new
// password page, when Apply is offered, and the exact two requests Apply writes.

#include "dialogs/AuthenticationDialog.h"

#include "DialogTestUtil.h"
#include "MessageBoxAnswerer.h"
#include "RecordingSender.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>

#include <gtest/gtest.h>

using namespace dialogtest;

namespace {

// Turns the hex literals below into raw digests; QByteArray::fromHex skips any character that is
// not a hex digit, so a mistyped literal yields a shorter array rather than an error.
QByteArray hex(char const* text)
{
    return QByteArray::fromHex(text);
}

// MD5 of "admin:tessaro:" + the password's UTF-8 bytes, worked out outside this program.
QByteArray const OldDigest = hex("019ccc22877f23ba43bc66b82017cedb");      // "old"
QByteArray const SecretDigest = hex("c4b06967662482106476388160806c71");   // "secret"
QByteArray const NonAsciiDigest = hex("0cbafa90bcd5029e6dffcc9a0fa571ce"); // "Pässwörd€"

// Each test builds its dialog through open(). The recording sender keeps every batch the dialog
// sends, so written() can inspect it after Apply, and the spies are remade on each open() so their
// counts belong to the latest dialog.
class AuthenticationDialogTest : public ::testing::Test {
protected:
    // Runs once before the suite's first test, so every dialog opened below shares the same loaded
    // object list.
    static void SetUpTestSuite() { loadObjectList(); }

    // QDialog::open() shows the dialog window-modal and returns at once, so the test drives the
    // widgets directly. With WA_DeleteOnClose, closing the dialog, or accepting or rejecting it,
    // deletes it; a dialog left open is deleted with its parent, owner.
    void open(bool enabled, QByteArray const& hash)
    {
        dialog = new AuthenticationDialog(enabled, hash, unitMac(5), ip("10.77.0.11"), &sender, &owner);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        accepted = std::make_unique<QSignalSpy>(dialog, &QDialog::accepted);
        rejected = std::make_unique<QSignalSpy>(dialog, &QDialog::rejected);
        dialog->open();
    }
    // A missing name fails the test with the name printed, and the null is returned to the caller.
    template <typename T>
    T* child(char const* name)
    {
        T* widget = dialog->findChild<T*>(name);
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }
    // The stacked widget's current page is identified by its objectName, so the names compared in
    // the tests are those of the dialog's pages.
    QString page() { return child<QStackedWidget>("stackedWidget")->currentWidget()->objectName(); }
    QPushButton* button(char const* box, QDialogButtonBox::StandardButton which)
    {
        return child<QDialogButtonBox>(box)->button(which);
    }
    // Clearing first makes each call replace the edit's text rather than append to it.
    void type(char const* edit, QString const& text)
    {
        auto* line = child<QLineEdit>(edit);
        line->clear();
        typeText(line, text);
    }
    void enterCurrent(QString const& password)
    {
        type("currentPasswordEdit", password);
        button("currentPasswordButtonBox", QDialogButtonBox::Ok)->click();
    }
    // Clicks Change Password first, so it only works while the default page is shown, that is,
    // after a correct enterCurrent().
    void enterNew(QString const& password, QString const& confirmation)
    {
        child<QPushButton>("changePasswordButton")->click();
        type("newPasswordEdit", password);
        type("newPasswordConfirmationEdit", confirmation);
        button("newPasswordButtonBox", QDialogButtonBox::Ok)->click();
    }
    bool applyEnabled() { return button("defaultButtonBox", QDialogButtonBox::Apply)->isEnabled(); }

    // The two requests of the one batch sent, checked field by field; returns (flag, digest).
    std::pair<std::int32_t, QByteArray> written()
    {
        EXPECT_EQ(sender.sent.size(), 1u);
        if (sender.sent.size() != 1 || sender.sent[0].requests.size() != 2) {
            ADD_FAILURE() << "one batch of two requests expected";
            return {};
        }
        auto const& batch = sender.sent[0];
        EXPECT_EQ(batch.mac, unitMac(5));
        EXPECT_EQ(batch.ip, ip("10.77.0.11"));
        auto const& flag = batch.requests[0];
        auto const& digest = batch.requests[1];
        for (auto const* r : {&flag, &digest}) {
            EXPECT_EQ(r->operation, tq::varn::Request::Set);
            EXPECT_EQ(r->flags, 0);
            EXPECT_EQ(r->reserved, 0u);
        }
        EXPECT_EQ(flag.objectId, idOf("HTTP_AUTH_ENABLE"));
        EXPECT_EQ(flag.value.type(), tq::varn::DataType::Int32);
        EXPECT_EQ(flag.value.count(), 1u);
        // The id is checked both as a literal and through idOf(), so a changed object list entry
        // is caught as well as a changed dialog.
        EXPECT_EQ(digest.objectId, 0xF0015u);
        EXPECT_EQ(digest.objectId, idOf("HTTP_AUTH_HASH"));
        EXPECT_EQ(digest.value.type(), tq::varn::DataType::Byte);
        // A flag that is not readable as an Int32 comes back as -1, so it cannot pass for 0 or 1.
        return {flag.value.int32At(0).value_or(-1),
                QByteArray(reinterpret_cast<char const*>(digest.value.data()), qsizetype(digest.value.size()))};
    }

    // Parent of every dialog opened, so each test's dialogs are gone by the time the fixture is.
    QWidget owner;
    RecordingSender sender;
    AuthenticationDialog* dialog = nullptr;
    std::unique_ptr<QSignalSpy> accepted, rejected;
};

TEST_F(AuthenticationDialogTest, FormStartsOnTheCurrentPasswordPage)
{
    open(true, OldDigest);
    EXPECT_EQ(dialog->windowTitle(), "HTTP Authentication Settings");
    EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
    EXPECT_FALSE(dialog->windowFlags() & Qt::WindowContextHelpButtonHint);
    EXPECT_EQ(page(), "currentPasswordPage");
    auto* current = child<QLineEdit>("currentPasswordEdit");
    EXPECT_EQ(current->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(current->isClearButtonEnabled());
    EXPECT_TRUE(child<QCheckBox>("enableDisableCheckBox")->isChecked());
    EXPECT_EQ(child<QCheckBox>("enableDisableCheckBox")->text(), "Enable HTTP Authentication");
    EXPECT_EQ(child<QPushButton>("changePasswordButton")->text(), "Change Password");
    // Apply and the new password Ok both start disabled: nothing has changed and nothing has been
    // typed.
    EXPECT_FALSE(applyEnabled());
    EXPECT_FALSE(button("newPasswordButtonBox", QDialogButtonBox::Ok)->isEnabled());
}

TEST_F(AuthenticationDialogTest, WrongCurrentPasswordIsRefusedAndCleared)
{
    open(false, OldDigest);
    MessageBoxAnswerer boxes;
    // "Old" differs from the right password only in case, so this shows the comparison is
    // case-sensitive.
    enterCurrent("Old");
    ASSERT_EQ(boxes.boxes().size(), 1u);
    EXPECT_EQ(boxes.boxes()[0].text, "Wrong password");
    EXPECT_EQ(boxes.boxes()[0].title, "");
    EXPECT_EQ(boxes.boxes()[0].icon, QMessageBox::Critical);
    EXPECT_EQ(boxes.boxes()[0].parent, dialog);
    EXPECT_EQ(page(), "currentPasswordPage");
    EXPECT_EQ(child<QLineEdit>("currentPasswordEdit")->text(), "");
    enterCurrent("old");
    EXPECT_EQ(page(), "defaultPage");
    // The correct password opens the default page without a further box, so the count stays at
    // one.
    EXPECT_EQ(boxes.boxes().size(), 1u);
}

TEST_F(AuthenticationDialogTest, DigestThatIsNotSixteenBytesLetsNoPasswordThrough)
{
    // An empty digest, one of 15 bytes and one of 17: none is 16 bytes long, so both the right
    // password and an empty one must be refused.
    for (QByteArray const& stored : {QByteArray(), OldDigest.left(15), OldDigest + '\0'}) {
        open(false, stored);
        MessageBoxAnswerer boxes;
        enterCurrent("old");
        enterCurrent("");
        EXPECT_EQ(boxes.texts(), QStringList({"Wrong password", "Wrong password"}));
        EXPECT_EQ(page(), "currentPasswordPage");
        // Closing deletes this dialog before the next pass opens another; each pass gets its own
        // answerer too.
        dialog->close();
    }
}

TEST_F(AuthenticationDialogTest, ApplyIsOfferedOnlyForAChange)
{
    open(false, OldDigest);
    enterCurrent("old");
    auto* check = child<QCheckBox>("enableDisableCheckBox");
    // One click changes the flag and offers Apply; the second click restores it, and Apply goes
    // off again.
    check->click();
    EXPECT_TRUE(applyEnabled());
    check->click();
    EXPECT_FALSE(applyEnabled()) << "toggled twice";

    enterNew("old", "old");
    EXPECT_EQ(page(), "defaultPage");
    EXPECT_FALSE(applyEnabled()) << "the same password again is no change";

    // Ok needs both entries.
    child<QPushButton>("changePasswordButton")->click();
    EXPECT_EQ(page(), "newPasswordPage");
    // Focus is only demanded while the dialog is the active window; otherwise the check passes.
    EXPECT_TRUE(child<QLineEdit>("newPasswordEdit")->hasFocus() || !dialog->isActiveWindow());
    auto* ok = button("newPasswordButtonBox", QDialogButtonBox::Ok);
    type("newPasswordEdit", "x");
    EXPECT_FALSE(ok->isEnabled());
    type("newPasswordConfirmationEdit", "x");
    EXPECT_TRUE(ok->isEnabled());
    // Cancel leaves the typed "x" untaken, so back on the default page Apply stays off.
    button("newPasswordButtonBox", QDialogButtonBox::Cancel)->click();
    EXPECT_EQ(page(), "defaultPage");
    EXPECT_FALSE(applyEnabled());
}

TEST_F(AuthenticationDialogTest, MismatchingNewPasswordsAreRefusedAndCleared)
{
    open(true, OldDigest);
    enterCurrent("old");
    MessageBoxAnswerer boxes;
    // The two entries differ only in case, so they are refused as a mismatch.
    enterNew("secret", "Secret");
    EXPECT_EQ(boxes.texts(), QStringList{"Passwords do not match"});
    EXPECT_EQ(boxes.boxes()[0].icon, QMessageBox::Critical);
    EXPECT_EQ(page(), "newPasswordPage");
    EXPECT_EQ(child<QLineEdit>("newPasswordEdit")->text(), "");
    EXPECT_EQ(child<QLineEdit>("newPasswordConfirmationEdit")->text(), "");
    EXPECT_TRUE(sender.sent.empty());
}

TEST_F(AuthenticationDialogTest, EnterPressesTheOkOfThePageShown)
{
    open(true, OldDigest);
    type("currentPasswordEdit", "old");
    // Return on the current password page and keypad Enter on the new password page both act as
    // that page's Ok.
    QTest::keyClick(child<QLineEdit>("currentPasswordEdit"), Qt::Key_Return);
    ASSERT_EQ(page(), "defaultPage");

    child<QPushButton>("changePasswordButton")->click();
    type("newPasswordEdit", "secret");
    type("newPasswordConfirmationEdit", "secret");
    QTest::keyClick(child<QLineEdit>("newPasswordConfirmationEdit"), Qt::Key_Enter);
    EXPECT_EQ(page(), "defaultPage");
    EXPECT_TRUE(applyEnabled()) << "the new password was taken";

    // The page of Apply has no Ok: Enter there sends nothing and keeps the dialog open.
    QTest::keyClick(child<QCheckBox>("enableDisableCheckBox"), Qt::Key_Return);
    EXPECT_TRUE(sender.sent.empty());
    EXPECT_EQ(accepted->count(), 0);
    EXPECT_EQ(page(), "defaultPage");
    button("defaultButtonBox", QDialogButtonBox::Apply)->click();
    EXPECT_EQ(written().second, SecretDigest);
}

TEST_F(AuthenticationDialogTest, PasswordsAreLimitedTo32Characters)
{
    open(true, OldDigest);
    enterCurrent("old");
    child<QPushButton>("changePasswordButton")->click();
    QString const longest(32, QLatin1Char('p'));
    type("newPasswordEdit", longest + "q");
    // The 33rd character is dropped as typed, leaving exactly 32.
    EXPECT_EQ(child<QLineEdit>("newPasswordEdit")->text(), longest);
}

TEST_F(AuthenticationDialogTest, ApplyWritesTheFlagThenTheDigestOfTheNewPassword)
{
    struct Case {
        QString password;
        QByteArray digest;
    };
    for (Case const& c : {Case{"secret", SecretDigest}, Case{QString::fromUtf8("Pässwörd€"), NonAsciiDigest}}) {
        SCOPED_TRACE(c.password.toStdString());
        // written() expects exactly one batch, so each pass starts from an empty record.
        sender.sent.clear();
        open(true, OldDigest);
        enterCurrent("old");
        enterNew(c.password, c.password);
        ASSERT_TRUE(applyEnabled());
        button("defaultButtonBox", QDialogButtonBox::Apply)->click();
        auto const [flag, digest] = written();
        // The flag opened as enabled and was never touched, yet it is sent with the digest.
        EXPECT_EQ(flag, 1) << "the unchanged flag is written too";
        EXPECT_EQ(digest, c.digest);
        EXPECT_EQ(accepted->count(), 1);
        EXPECT_FALSE(dialog->isVisible());
    }
}

// Secret is taken first; reopening the new password page and cancelling must keep it, and
// switching off then writes flag 0 with the digest of "secret".
TEST_F(AuthenticationDialogTest, SwitchingOffWritesTheUnchangedDigestAndCancelKeepsAnEarlierNewOne)
{
    open(true, OldDigest);
    enterCurrent("old");
    enterNew("secret", "secret");
    child<QPushButton>("changePasswordButton")->click();
    button("newPasswordButtonBox", QDialogButtonBox::Cancel)->click();
    child<QCheckBox>("enableDisableCheckBox")->click();
    button("defaultButtonBox", QDialogButtonBox::Apply)->click();
    auto const [flag, digest] = written();
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(digest, SecretDigest);
}

TEST_F(AuthenticationDialogTest, EverySendFailureIsReportedOnceAndTheDialogIsStillAccepted)
{
    // Code 0 must produce no report; each of the other codes must be reported exactly once.
    for (int code : {0, 4, 5, 6, 7}) {
        SCOPED_TRACE(code);
        sender.errors.clear();
        sender.result = code;
        open(false, OldDigest);
        enterCurrent("old");
        // Toggling the flag is the change that offers Apply; the password is left as it was.
        child<QCheckBox>("enableDisableCheckBox")->click();
        button("defaultButtonBox", QDialogButtonBox::Apply)->click();
        EXPECT_EQ(sender.errors, code == 0 ? std::vector<int>{} : std::vector<int>{code});
        EXPECT_EQ(accepted->count(), 1);
        EXPECT_EQ(rejected->count(), 0);
    }
}

// The owner's failure report runs an event loop of its own, in which the owner may delete the
// dialog: the Apply that called it must not touch the dialog afterwards.
TEST_F(AuthenticationDialogTest, ADialogDeletedDuringTheFailureReportIsLeftAlone)
{
    open(false, OldDigest);
    enterCurrent("old");
    child<QCheckBox>("enableDisableCheckBox")->click();
    sender.result = 5;
    // QPointer turns null when the dialog is deleted, so the check after Apply never touches a
    // deleted object.
    QPointer<AuthenticationDialog> watched(dialog);
    // The sender's report hook deletes the dialog from inside the failure report, while Apply is
    // still running.
    sender.reportError = [&](int) { delete watched.data(); };
    button("defaultButtonBox", QDialogButtonBox::Apply)->click();
    EXPECT_TRUE(watched.isNull());
    EXPECT_EQ(sender.errors, std::vector<int>{5});
    EXPECT_EQ(sender.sent.size(), 1u);
}

TEST_F(AuthenticationDialogTest, CancelOnTheFirstTwoPagesRejects)
{
    open(true, OldDigest);
    button("currentPasswordButtonBox", QDialogButtonBox::Cancel)->click();
    EXPECT_EQ(rejected->count(), 1);

    // open() remade the spies, so the counts below belong to this second dialog only.
    open(true, OldDigest);
    enterCurrent("old");
    child<QCheckBox>("enableDisableCheckBox")->click();
    button("defaultButtonBox", QDialogButtonBox::Cancel)->click();
    EXPECT_EQ(rejected->count(), 1);
    EXPECT_EQ(accepted->count(), 0);
    EXPECT_TRUE(sender.sent.empty());
}

} // namespace
