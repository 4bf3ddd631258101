#include "dialogs/LogRetrievalDialog.h"

#include "ProgressDialogCore.h"
#include "ui_LogRetrievalDialog.h"

#include "views/ItemDelegate.h"
namespace {

dialogs::ProgressTexts texts()
{
    return {QStringLiteral("Downloading logs from units..."), QStringLiteral("Archiving logs..."),
            QStringLiteral("Logs retrieval complete"), QStringLiteral("Logs retrieval canceled"),
            QStringLiteral("Logs retrieval failed")};
}

constexpr bool CloseReportsCancel = true;

} // namespace

class LogRetrievalDialog::Impl : public QObject {
public:
    explicit Impl(LogRetrievalDialog* dialog)
        : dialog(dialog)
        , itemDelegate(std::make_unique<ItemDelegate>())
        , core((form.setupUi(dialog), dialogs::ProgressWidgets{dialog, form.statusLabel, form.progressBar,
                                                               form.button, form.deviceListTableWidget}),
               texts(), CloseReportsCancel, [dialog] { emit dialog->canceled(); })
    {
        form.deviceListTableWidget->setItemDelegate(itemDelegate.get());
    }

    Ui::LogRetrievalDialog form;
    LogRetrievalDialog* dialog;
    std::unique_ptr<ItemDelegate> itemDelegate;
    dialogs::ProgressDialogCore core;
};

LogRetrievalDialog::LogRetrievalDialog(QWidget* parent)
    : QDialog(parent)
    , m_impl(std::make_unique<Impl>(this))
{
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    Impl* impl = m_impl.get();
    connect(impl->form.button, &QPushButton::clicked, impl, [impl] { impl->core.buttonClicked(); });
    connect(this, &QDialog::finished, impl, [impl] { impl->core.finished(); });
}

LogRetrievalDialog::~LogRetrievalDialog() = default;

void LogRetrievalDialog::setState(State state)
{
    m_impl->core.setState(state);
}

LogRetrievalDialog::State LogRetrievalDialog::state() const
{
    return static_cast<State>(m_impl->core.state());
}

void LogRetrievalDialog::setUnitType(QString const& ip, QString const& text)
{
    m_impl->core.setUnitType(ip, text);
}

void LogRetrievalDialog::setUnitStatus(QString const& ip, QString const& text)
{
    m_impl->core.setUnitStatus(ip, text);
}

void LogRetrievalDialog::removeUnit(QString const& ip)
{
    m_impl->core.removeUnit(ip);
}

void LogRetrievalDialog::clearUnits()
{
    m_impl->core.clearUnits();
}
