/*
 * Runs a three-page dialog. The current-password page must pass a digest check before the default
 * page (enable box, Change password, Apply) is shown, and the new-password page replaces the
 * pending digest once its two entries match. Impl keeps the unit's flag and digest next to the
 * pending ones, and Apply is enabled only while they differ. Apply sends both objects in one raw
 * batch through the delegate, then accepts the dialog. Every lambda below uses Impl as its
 * connection context, so those connections end when Impl is destroyed.
 */
#include "dialogs/AuthenticationDialog.h"

#include "RawBatch.h"
#include "dialogs/RawSenderDelegate.h"
#include "ui_AuthenticationDialog.h"

#include "varnlib/ObjectList.h"
#include "varnlib/Request.h"

#include <QCryptographicHash>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>

#include <cstdint>
#include <vector>

using tq::adapters::IPAddress;
using tq::adapters::MacAddress;

namespace {

// The unit's digest of a web password: MD5 over "admin:tessaro:" and the password's UTF-8 bytes.
QByteArray passwordDigest(QString const& password)
{
    QCryptographicHash hash(QCryptographicHash::Md5);
    hash.addData(QByteArrayLiteral("admin:tessaro:"));
    hash.addData(password.toUtf8());
    return hash.result();
}

// Looked up once on first use and cached in the function-local static. Only the pair's second
// member is used.
std::uint32_t httpAuthEnableId()
{
    static std::uint32_t const id = tq::varn::objectlist::mnemonicToId("HTTP_AUTH_ENABLE").second;
    return id;
}

// Not looked up by mnemonic: the digest object's id is fixed.
constexpr std::uint32_t HttpAuthHashId = 0xF0015;

// Runs the box modally, so control returns only after the user dismisses it.
void showCritical(QWidget* parent, QString const& text)
{
    QMessageBox box(QMessageBox::Critical, QString(), text, QMessageBox::Ok, parent);
    box.exec();
}

} // namespace

// Holds the generated form together with the unit's values (enabled, hash) and the pending ones
// (newEnabled, newHash). Both pairs start equal, which is why Apply starts disabled.
class AuthenticationDialog::Impl : public QObject {
public:
    Impl(AuthenticationDialog* dialog, bool enabled, QByteArray const& hash, RawSenderDelegate* delegate)
        : delegate(delegate)
        , dialog(dialog)
        , enabled(enabled)
        , hash(hash)
        , newEnabled(enabled)
        , newHash(hash)
    {
        form.setupUi(dialog);
    }

    void checkCurrentPassword()
    {
        // A digest is compared, never a password, so the check needs nothing from the unit beyond
        // the hash it was given.
        if (passwordDigest(form.currentPasswordEdit->text()) == hash) {
            form.stackedWidget->setCurrentWidget(form.defaultPage);
            return;
        }
        form.currentPasswordEdit->clear();
        showCritical(dialog, QStringLiteral("Wrong password"));
    }

    // Re-entering the current password as the new one gives the same digest, so Apply stays
    // disabled when the flag is also unchanged.
    void updateApply()
    {
        form.defaultButtonBox->button(QDialogButtonBox::Apply)->setEnabled(newEnabled != enabled || newHash != hash);
    }

    void changePassword()
    {
        // Both edits are emptied each time the page opens, so an earlier unconfirmed entry never
        // carries over.
        form.newPasswordEdit->clear();
        form.newPasswordConfirmationEdit->clear();
        form.stackedWidget->setCurrentWidget(form.newPasswordPage);
        form.newPasswordEdit->setFocus();
    }

    void updateNewPasswordOk()
    {
        // Only checks that both edits are non-empty; whether they match is left to
        // confirmNewPassword.
        form.newPasswordButtonBox->button(QDialogButtonBox::Ok)
            ->setEnabled(!form.newPasswordEdit->text().isEmpty() &&
                         !form.newPasswordConfirmationEdit->text().isEmpty());
    }

    void confirmNewPassword()
    {
        // On a mismatch, newHash keeps its previous value and the user stays on this page with
        // both edits cleared.
        if (form.newPasswordEdit->text() != form.newPasswordConfirmationEdit->text()) {
            form.newPasswordEdit->setFocus();
            form.newPasswordEdit->clear();
            form.newPasswordConfirmationEdit->clear();
            showCritical(dialog, QStringLiteral("Passwords do not match"));
            return;
        }
        newHash = passwordDigest(form.newPasswordEdit->text());
        form.stackedWidget->setCurrentWidget(form.defaultPage);
        updateApply();
    }

    // Enter presses the shown page's Ok: each page with an Ok makes it the dialog's default
    // button when it is shown (a hidden page's default button takes no Enter). The page of
    // Apply has none, so Enter there sends nothing.
    void updateDefaultButton()
    {
        QWidget const* const page = form.stackedWidget->currentWidget();
        QPushButton* ok = nullptr;
        if (page == form.currentPasswordPage)
            ok = form.currentPasswordButtonBox->button(QDialogButtonBox::Ok);
        else if (page == form.newPasswordPage)
            ok = form.newPasswordButtonBox->button(QDialogButtonBox::Ok);
        // Every other push button in all three boxes is cleared first, so at most one button is
        // the default at a time.
        for (QDialogButtonBox* box :
             {form.currentPasswordButtonBox, form.defaultButtonBox, form.newPasswordButtonBox}) {
            for (QAbstractButton* button : box->buttons()) {
                if (auto* push = qobject_cast<QPushButton*>(button); push != nullptr && push != ok)
                    push->setDefault(false);
            }
        }
        if (ok != nullptr)
            ok->setDefault(true);
    }

    void apply(MacAddress const& mac, IPAddress const& ip)
    {
        // No second Apply while the owner reports a failure. The report may run an event loop
        // in which the owner closes or deletes the dialog (and this object with it).
        form.defaultButtonBox->setEnabled(false);
        QPointer<AuthenticationDialog> const guard(dialog);
        // Copied to a local because the owner's error report may delete this object, and the
        // delegate is still needed after that.
        RawSenderDelegate* const sender = delegate;
        tq::varn::DataBuffer flag(tq::varn::DataType::Int32);
        flag.push_back(std::int32_t{newEnabled ? 1 : 0});
        // The digest goes out as raw bytes, as many as newHash holds; an MD5 digest from
        // passwordDigest is 16 bytes.
        tq::varn::DataBuffer digest(newHash.constData(), static_cast<std::size_t>(newHash.size()),
                                    tq::varn::DataType::Byte);
        // Without a batch or a delegate nothing is sent, but the dialog is still accepted below.
        if (dialogs::RawBatch batch = dialogs::makeRawBatch(); batch && sender) {
            std::vector<tq::varn::Request> requests;
            requests.push_back(tq::varn::Request{tq::varn::Request::Set, 0, httpAuthEnableId(), std::move(flag), 0});
            requests.push_back(tq::varn::Request{tq::varn::Request::Set, 0, HttpAuthHashId, std::move(digest), 0});
            batch->addRequests(std::move(requests));
            int const code = sender->send(mac, ip, *batch);
            // The batch is released before onError, so nothing of it remains while the report runs
            // its own loop.
            batch.reset();
            if (code != 0)
                sender->onError(code);
        }
        // The guard is null when the report deleted the dialog; in that case accept is skipped.
        if (guard)
            guard->accept();
    }

    Ui::AuthenticationDialog form;
    RawSenderDelegate* delegate = nullptr;
    AuthenticationDialog* dialog = nullptr;
    bool enabled = false;
    QByteArray hash;
    bool newEnabled = false;
    QByteArray newHash;
};

AuthenticationDialog::AuthenticationDialog(bool enabled, QByteArray const& hash, MacAddress const& mac,
                                           IPAddress const& ip, RawSenderDelegate* delegate, QWidget* parent)
    : QDialog(parent)
    , m_impl(std::make_unique<Impl>(this, enabled, hash, delegate))
{
    // The constructor chooses the first page and puts the buttons in their initial states. It
    // calls updateDefaultButton once itself, because the initial page is set before currentChanged
    // is connected.
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    Impl* impl = m_impl.get();
    auto& form = impl->form;
    form.stackedWidget->setCurrentWidget(form.currentPasswordPage);
    form.enableDisableCheckBox->setChecked(enabled);
    form.defaultButtonBox->button(QDialogButtonBox::Apply)->setEnabled(false);
    form.newPasswordButtonBox->button(QDialogButtonBox::Ok)->setEnabled(false);
    impl->updateDefaultButton();
    connect(form.stackedWidget, &QStackedWidget::currentChanged, impl, [impl] { impl->updateDefaultButton(); });

    connect(form.currentPasswordButtonBox, &QDialogButtonBox::accepted, impl, [impl] { impl->checkCurrentPassword(); });
    connect(form.currentPasswordButtonBox, &QDialogButtonBox::rejected, this, &QDialog::reject);

    // The box starts at the unit's flag, so newEnabled only diverges when the user toggles it.
    connect(form.enableDisableCheckBox, &QCheckBox::stateChanged, impl, [impl](int state) {
        impl->newEnabled = state == Qt::Checked;
        impl->updateApply();
    });
    connect(form.changePasswordButton, &QPushButton::clicked, impl, [impl] { impl->changePassword(); });
    // mac and ip are captured by value, so Apply does not depend on the caller's objects outliving
    // the dialog.
    connect(form.defaultButtonBox->button(QDialogButtonBox::Apply), &QPushButton::clicked, impl,
            [impl, mac, ip] { impl->apply(mac, ip); });
    connect(form.defaultButtonBox, &QDialogButtonBox::rejected, this, &QDialog::reject);

    connect(form.newPasswordEdit, &QLineEdit::textChanged, impl, [impl] { impl->updateNewPasswordOk(); });
    connect(form.newPasswordConfirmationEdit, &QLineEdit::textChanged, impl, [impl] { impl->updateNewPasswordOk(); });
    connect(form.newPasswordButtonBox, &QDialogButtonBox::accepted, impl, [impl] { impl->confirmNewPassword(); });
    // Cancel on the new-password page goes back without touching newHash, so a digest confirmed
    // earlier stays pending.
    connect(form.newPasswordButtonBox, &QDialogButtonBox::rejected, impl,
            [impl] { impl->form.stackedWidget->setCurrentWidget(impl->form.defaultPage); });
}

AuthenticationDialog::~AuthenticationDialog() = default;
