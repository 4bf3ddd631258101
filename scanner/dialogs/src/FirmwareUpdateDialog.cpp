#include "dialogs/FirmwareUpdateDialog.h"

#include "ProgressDialogCore.h"
#include "ui_FirmwareUpdateDialog.h"

#include "views/ItemDelegate.h"
namespace {

dialogs::ProgressTexts texts()
{
    return {QStringLiteral("Uploading firmware to units..."), QStringLiteral("Rebooting units..."),
            QStringLiteral("Firmware update complete"), QStringLiteral("Firmware update canceled"),
            QStringLiteral("Firmware update failed")};
}

constexpr bool CloseReportsCancel = false;

} // namespace

class FirmwareUpdateDialog::Impl : public QObject {
public:
    explicit Impl(FirmwareUpdateDialog* dialog)
        : dialog(dialog)
        , itemDelegate(std::make_unique<ItemDelegate>())
        , core((form.setupUi(dialog), dialogs::ProgressWidgets{dialog, form.statusLabel, form.progressBar,
                                                               form.button, form.deviceListTableWidget}),
               texts(), CloseReportsCancel, [dialog] { emit dialog->canceled(); })
    {
        form.deviceListTableWidget->setItemDelegate(itemDelegate.get());
    }

    Ui::FirmwareUpdateDialog form;
    FirmwareUpdateDialog* dialog;
    std::unique_ptr<ItemDelegate> itemDelegate;
    dialogs::ProgressDialogCore core;
};

FirmwareUpdateDialog::FirmwareUpdateDialog(QWidget* parent)
    : QDialog(parent)
    , m_impl(std::make_unique<Impl>(this))
{
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    Impl* impl = m_impl.get();
    connect(impl->form.button, &QPushButton::clicked, impl, [impl] { impl->core.buttonClicked(); });
    connect(this, &QDialog::finished, impl, [impl] { impl->core.finished(); });
}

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
