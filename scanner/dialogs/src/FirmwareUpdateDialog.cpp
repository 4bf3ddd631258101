#include "dialogs/FirmwareUpdateDialog.h"

#include "ProgressDialogCore.h"
#include "ui_FirmwareUpdateDialog.h"

namespace {

dialogs::ProgressTexts texts()
{
    return {QStringLiteral("Uploading firmware to units..."), QStringLiteral("Rebooting units..."),
            QStringLiteral("Firmware update complete"), QStringLiteral("Firmware update canceled"),
            QStringLiteral("Firmware update failed")};
}

constexpr bool CloseReportsCancel = false;

} // namespace

class FirmwareUpdateDialog::Impl : public dialogs::ProgressDialogImpl<FirmwareUpdateDialog, Ui::FirmwareUpdateDialog> {
public:
    using ProgressDialogImpl::ProgressDialogImpl;
};

FirmwareUpdateDialog::FirmwareUpdateDialog(QWidget* parent)
    : QDialog(parent)
    , m_impl(std::make_unique<Impl>(this, texts(), CloseReportsCancel))
{}

FirmwareUpdateDialog::~FirmwareUpdateDialog() = default;

void FirmwareUpdateDialog::setState(State state)
{
    m_impl->core.setState(state);
}

FirmwareUpdateDialog::State FirmwareUpdateDialog::state() const
{
    return static_cast<State>(m_impl->core.state());
}

void FirmwareUpdateDialog::setUnitType(QString const& ip, QString const& text)
{
    m_impl->core.setUnitType(ip, text);
}

void FirmwareUpdateDialog::setUnitStatus(QString const& ip, QString const& text)
{
    m_impl->core.setUnitStatus(ip, text);
}

void FirmwareUpdateDialog::removeUnit(QString const& ip)
{
    m_impl->core.removeUnit(ip);
}

void FirmwareUpdateDialog::clearUnits()
{
    m_impl->core.clearUnits();
}
