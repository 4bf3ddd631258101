/*
 * Fills the normal- or redundant-mode page from the unit's current settings and attaches one
 * shared octet validator to that page's edits. When the dialog is accepted, Impl reads the edits
 * back, validates them with IpSettingsValidator and sends the matching NETHOST_IP or NETHOST_IP_R
 * object through the delegate. Invalid or incomplete settings send nothing and open a message box
 * instead. The dialog is accepted either way.
 */
#include "dialogs/IpSettingsDialog.h"

#include "RawBatch.h"
#include "dialogs/IpSettingsValidator.h"
#include "dialogs/RawSenderDelegate.h"
#include "ui_IpSettingsDialog.h"

#include "varnlib/ObjectList.h"
#include "varnlib/Request.h"

#include <QMessageBox>
#include <QRegularExpression>
#include <QRegularExpressionValidator>

#include <array>
#include <optional>

using tq::adapters::IPAddress;
using tq::adapters::MacAddress;

namespace {

QRegularExpression const& octetsExpression()
{
    // Built once and shared. It matches four dot-separated octet fields that may be padded with
    // spaces or leading zeros and never exceed 255, so partly typed or blank fields still pass.
    // Whether an octet is complete is decided later by readAddress.
    static QRegularExpression const expression = [] {
        QString const octet = QStringLiteral("(([ 0]+)|([ 0]*[0-9] *)|([0-9][0-9] )|([ "
                                             "0][0-9][0-9])|(1[0-9][0-9])|([2][0-4][0-9])|(25[0-5]))");
        return QRegularExpression(QStringLiteral("^") + octet + QStringLiteral("\\.") + octet + QStringLiteral("\\.") +
                                  octet + QStringLiteral("\\.") + octet + QStringLiteral("$"));
    }();
    return expression;
}

QString textOf(IPAddress const& address)
{
    // A non-IPv4 address leaves the edit empty rather than showing a form the validator would
    // reject.
    return address.getType() == IPAddress::Type::V4 ? QString::fromStdString(address.toString()) : QString();
}

// The address in a masked edit. An edit left entirely blank reads as `blank` (none when
// blank is empty); any blank or unreadable octet gives no address.
std::optional<IPAddress> readAddress(QLineEdit const* edit, std::optional<IPAddress> blank = std::nullopt)
{
    // Empty parts are kept so that an edit like "1..3.4" still yields four parts and then fails on
    // the empty octet, instead of shrinking to three parts.
    QStringList const parts = edit->text().split(QLatin1Char('.'), Qt::KeepEmptyParts);
    if (parts.size() != 4)
        return std::nullopt;
    bool allBlank = true;
    for (QString const& part : parts)
        allBlank = allBlank && part.trimmed().isEmpty();
    if (allBlank)
        return blank;
    // For example, "192.168.  1.  5" trims its parts to 192, 168, 1 and 5. "192.168.   .  5" has a
    // blank third part and yields no address.
    std::array<std::uint8_t, 4> bytes{};
    for (int i = 0; i < 4; ++i) {
        QString const part = parts[i].trimmed();
        bool ok = false;
        int const value = part.toInt(&ok, 10);
        if (part.isEmpty() || !ok || value < 0 || value > 255)
            return std::nullopt;
        bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value);
    }
    return IPAddress(bytes);
}

} // namespace

class IpSettingsDialog::Impl : public QObject {
public:
    // The form is set up on the dialog here, so the constructor can use its widgets right away.
    Impl(IpSettingsDialog* dialog, RawSenderDelegate* delegate)
        : delegate(delegate)
    {
        form.setupUi(dialog);
    }

    // The settings of the shown page as the bytes of NETHOST_IP or NETHOST_IP_R, built from the
    // same values that were validated; empty when they are incomplete or invalid.
    std::optional<std::vector<std::uint8_t>> readSettings(bool redundantMode) const
    {
        IPAddress const none(std::uint32_t{0});
        if (!redundantMode) {
            auto const address = readAddress(form.addressLineEdit);
            auto const netmask = readAddress(form.netmaskLineEdit);
            auto const gateway = readAddress(form.gatewayLineEdit, none);
            if (!address || !netmask || !gateway)
                return std::nullopt;
            tq::varn::IpSettings const settings{{*address, *netmask}, *gateway};
            if (!IpSettingsValidator::isValid(settings))
                return std::nullopt;
            return settings.toBytes();
        }
        auto const primary = readAddress(form.primaryAddressLineEdit);
        auto const secondary = readAddress(form.secondaryAddressLineEdit);
        auto const netmask = readAddress(form.redundantModeNetmaskLineEdit);
        auto const gateway = readAddress(form.redundantModeGatewayLineEdit, none);
        if (!primary || !secondary || !netmask || !gateway)
            return std::nullopt;
        // The secondary interface shares the one netmask edit and always gets no gateway; only the
        // primary gateway is editable in this mode.
        tq::varn::RedundantIpSettings const settings{{{*primary, *netmask}, *gateway}, {{*secondary, *netmask}, none}};
        if (!IpSettingsValidator::isValidRedundant(settings))
            return std::nullopt;
        return settings.toBytes();
    }

    void apply(IpSettingsDialog* dialog, MacAddress const& mac, IPAddress const& ip, bool redundantMode)
    {
        dialogs::RawBatch const batch = dialogs::makeRawBatch();
        // The object id is taken from the page's mode, so the bytes and the object always belong
        // to the same page.
        std::uint32_t const objectId =
            tq::varn::objectlist::mnemonicToId(redundantMode ? "NETHOST_IP_R" : "NETHOST_IP").second;
        auto const bytes = readSettings(redundantMode);
        if (!bytes) {
            showInvalidSettings(dialog);
            return;
        }
        // Valid settings with no batch or no delegate are dropped without any message.
        if (!batch || !delegate)
            return;
        batch->addRequest(tq::varn::Request{tq::varn::Request::Set, 0, objectId,
                                            tq::varn::DataBuffer(*bytes, tq::varn::DataType::Byte), 0});
        int const code = delegate->send(mac, ip, *batch);
        // The owner's report may run an event loop in which the dialog (and this object) is
        // deleted: nothing here is touched after it.
        if (code != 0)
            delegate->onError(code);
    }

    // The apply step runs while the dialog is being accepted (and is about to be deleted by
    // its owner), so the message is opened without a nested event loop, over the window the
    // dialog belonged to.
    static void showInvalidSettings(IpSettingsDialog* dialog)
    {
        // The box deletes itself when closed and open() returns at once. It has the dialog's
        // parent as its parent, so it does not depend on the dialog staying alive.
        auto* box = new QMessageBox(QMessageBox::Critical, QString(),
                                    QStringLiteral("Invalid IP settings.\nPlease see user manual."), QMessageBox::Ok,
                                    dialog->parentWidget());
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
    }

    Ui::IpSettingsDialog form;
    RawSenderDelegate* delegate = nullptr;
};

IpSettingsDialog::IpSettingsDialog(MacAddress const& mac, IPAddress const& ip, tq::varn::IpSettings const& settings,
                                   tq::varn::RedundantIpSettings const& redundantSettings, bool redundantMode,
                                   RawSenderDelegate* delegate, QWidget* parent)
    : QDialog(parent)
    , m_impl(std::make_unique<Impl>(this, delegate))
{
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    auto& form = m_impl->form;
    // One validator parented to Impl serves all edits of the shown page; the hidden page's edits
    // get none.
    auto* validator = new QRegularExpressionValidator(octetsExpression(), m_impl.get());
    if (redundantMode) {
        form.stackedWidget->setCurrentWidget(form.redundantModePage);
        for (QLineEdit* edit : {form.primaryAddressLineEdit, form.secondaryAddressLineEdit,
                                form.redundantModeNetmaskLineEdit, form.redundantModeGatewayLineEdit})
            edit->setValidator(validator);
        form.primaryAddressLineEdit->setText(textOf(redundantSettings.primary.addressInfo.address));
        form.secondaryAddressLineEdit->setText(textOf(redundantSettings.secondary.addressInfo.address));
        // Both addresses of the redundant page are shown with the primary interface's netmask and
        // gateway.
        form.redundantModeNetmaskLineEdit->setText(textOf(redundantSettings.primary.addressInfo.netmask));
        form.redundantModeGatewayLineEdit->setText(textOf(redundantSettings.primary.gateway));
    } else {
        form.stackedWidget->setCurrentWidget(form.normalModePage);
        for (QLineEdit* edit : {form.addressLineEdit, form.netmaskLineEdit, form.gatewayLineEdit})
            edit->setValidator(validator);
        form.addressLineEdit->setText(textOf(settings.addressInfo.address));
        form.netmaskLineEdit->setText(textOf(settings.addressInfo.netmask));
        form.gatewayLineEdit->setText(textOf(settings.gateway));
    }
    Impl* impl = m_impl.get();
    // The apply step runs from accepted, so the dialog has already closed when the settings are
    // checked. The lambda captures this only to pass the dialog to apply.
    connect(this, &QDialog::accepted, impl,
            [impl, this, mac, ip, redundantMode] { impl->apply(this, mac, ip, redundantMode); });
}

IpSettingsDialog::~IpSettingsDialog() = default;
