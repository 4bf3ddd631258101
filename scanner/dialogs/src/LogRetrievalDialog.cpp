#include "dialogs/LogRetrievalDialog.h"

#include "ProgressDialogCore.h"
#include "ui_LogRetrievalDialog.h"

namespace {

dialogs::ProgressTexts texts()
{
    return {QStringLiteral("Downloading logs from units..."), QStringLiteral("Archiving logs..."),
            QStringLiteral("Logs retrieval complete"), QStringLiteral("Logs retrieval canceled"),
            QStringLiteral("Logs retrieval failed")};
}

constexpr bool CloseReportsCancel = true;

} // namespace

class LogRetrievalDialog::Impl : public dialogs::ProgressDialogImpl<LogRetrievalDialog, Ui::LogRetrievalDialog> {
public:
    using ProgressDialogImpl::ProgressDialogImpl;
};

LogRetrievalDialog::LogRetrievalDialog(QWidget* parent)
    : QDialog(parent)
    , m_impl(std::make_unique<Impl>(this, texts(), CloseReportsCancel))
{}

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
