/*
 * Implements the shared progress dialog. Impl owns the form, the current step and the map from IP
 * text to table row, and both of its connections are bound to it. The owner moves a run on through
 * setStep: working steps show a busy bar and an enabled Cancel, and end steps show a full bar,
 * Close and a modal message box. Both the button and closing the dialog turn a working step into
 * Canceling and emit canceled(). A row is created when either setter first mentions its IP.
 */
#include "dialogs/ProgressDialog.h"

#include "ui_ProgressDialog.h"
#include "views/ItemDelegate.h"

#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>

#include <map>
#include <utility>

namespace {

void setBusy(QProgressBar* bar)
{
    // A 0..0 range makes the bar show an indeterminate busy animation instead of a percentage.
    bar->setRange(0, 0);
    bar->setValue(0);
}

void setFull(QProgressBar* bar)
{
    bar->setRange(0, 1);
    bar->setValue(1);
}

void setCell(QTableWidget* table, int row, int column, QString const& text)
{
    if (QTableWidgetItem* item = table->item(row, column))
        item->setText(text);
    else
        table->setItem(row, column, new QTableWidgetItem(text));
}

} // namespace

// The form set up on the dialog, the table's item delegate, the step of the run and the rows.
class ProgressDialog::Impl : public QObject {
public:
    Impl(ProgressDialog* dialog, Texts texts, bool closeReportsCancel);

    void setStep(int step, QString const& warning);
    void buttonClicked();
    void finished();
    int appendRow(QString const& type, QString const& ip, QString const& status);
    void cancel();

    Ui::ProgressDialog form;
    ProgressDialog* dialog;
    ItemDelegate itemDelegate;
    Texts texts;
    bool closeReportsCancel;
    int step = IdleStep;
    std::map<QString, int> rows; // a unit's IP text to its table row
};

ProgressDialog::Impl::Impl(ProgressDialog* dialog, Texts texts, bool closeReportsCancel)
    : dialog(dialog)
    , texts(std::move(texts))
    , closeReportsCancel(closeReportsCancel)
{
    form.setupUi(dialog);
    dialog->setWindowTitle(this->texts.title);
    form.statusLabel->setText(this->texts.initialStatus);
    form.deviceListTableWidget->setItemDelegate(&itemDelegate);
    dialog->setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    connect(form.button, &QPushButton::clicked, this, [this] { buttonClicked(); });
    connect(dialog, &QDialog::finished, this, [this] { finished(); });
}

ProgressDialog::ProgressDialog(QWidget* parent, QString const& objectName, Texts texts, bool closeReportsCancel)
    : QDialog(parent)
{
    // The name is set before Impl runs setupUi, so the form's own name never replaces it.
    setObjectName(objectName);
    m_impl = std::make_unique<Impl>(this, std::move(texts), closeReportsCancel);
}

ProgressDialog::~ProgressDialog() = default;

void ProgressDialog::setStep(int step, QString const& warning)
{
    m_impl->setStep(step, warning);
}

int ProgressDialog::step() const
{
    return m_impl->step;
}

void ProgressDialog::Impl::setStep(int next, QString const& warning)
{
    // Repeating the current step does nothing, so setting the same end step twice opens only one
    // message box.
    if (next == step)
        return;
    // The step is stored before the box below runs its event loop, so step() already reports the
    // end step while the box is open.
    step = next;
    QString const* text = nullptr;
    QMessageBox::Icon icon = QMessageBox::Information;
    switch (next) {
    case WorkingStep:
    case SecondPhaseStep:
        form.statusLabel->setText(next == WorkingStep ? texts.working : texts.secondPhase);
        form.button->setText(QStringLiteral("Cancel"));
        form.button->setEnabled(true);
        setBusy(form.progressBar);
        return;
    case CancelingStep:
        // The status line keeps its working text; only the button is locked until the owner
        // reports an end step.
        form.button->setText(QStringLiteral("Cancel"));
        form.button->setEnabled(false);
        setBusy(form.progressBar);
        return;
    case CompleteStep: text = &texts.complete; break;
    case CanceledStep: text = &texts.canceled; break;
    case FailedStep:
        text = &texts.failed;
        icon = QMessageBox::Critical;
        break;
    // IdleStep and any unknown value only record the step and leave the widgets as they are.
    default: return;
    }
    if (!warning.isEmpty()) {
        text = &warning;
        icon = QMessageBox::Warning;
    }
    form.statusLabel->setText(*text);
    form.button->setText(QStringLiteral("Close"));
    form.button->setEnabled(true);
    setFull(form.progressBar);
    QMessageBox box(icon, QString(), *text, QMessageBox::Ok, dialog);
    box.exec();
}

void ProgressDialog::Impl::cancel()
{
    setStep(CancelingStep, QString());
    // The step is Canceling before the signal goes out, so a handler that asks step() sees the
    // cancel already under way.
    emit dialog->canceled();
}

void ProgressDialog::Impl::buttonClicked()
{
    // In Idle and Canceling the button does nothing; Canceling also keeps it disabled.
    switch (step) {
    case WorkingStep:
    case SecondPhaseStep: cancel(); break;
    case CompleteStep:
    case CanceledStep:
    case FailedStep:
        dialog->hide();
        if (closeReportsCancel)
            emit dialog->canceled();
        break;
    default: break;
    }
}

void ProgressDialog::Impl::finished()
{
    // Closing the dialog by Escape or the window's close button during a working step counts as a
    // user cancel.
    if (step == WorkingStep || step == SecondPhaseStep)
        cancel();
}

int ProgressDialog::Impl::appendRow(QString const& type, QString const& ip, QString const& status)
{
    QTableWidget* table = form.deviceListTableWidget;
    int const row = table->rowCount();
    table->insertRow(row);
    table->setItem(row, 0, new QTableWidgetItem(type));
    table->setItem(row, 1, new QTableWidgetItem(ip));
    table->setItem(row, 2, new QTableWidgetItem(status));
    // Rows are only appended at the end, so the stored index equals the row's position until
    // removeUnit renumbers them.
    rows[ip] = row;
    return row;
}

void ProgressDialog::setUnitType(QString const& ip, QString const& text)
{
    // An unknown IP gets a new row with an empty status, so the type and status setters can be
    // called in either order.
    auto const found = m_impl->rows.find(ip);
    if (found == m_impl->rows.end()) {
        m_impl->appendRow(text, ip, QString());
        return;
    }
    setCell(m_impl->form.deviceListTableWidget, found->second, 0, text);
}

void ProgressDialog::setUnitStatus(QString const& ip, QString const& text)
{
    auto const found = m_impl->rows.find(ip);
    if (found == m_impl->rows.end()) {
        m_impl->appendRow(QString(), ip, text);
        return;
    }
    setCell(m_impl->form.deviceListTableWidget, found->second, 2, text);
}

void ProgressDialog::removeUnit(QString const& ip)
{
    auto const found = m_impl->rows.find(ip);
    if (found == m_impl->rows.end())
        return;
    int const row = found->second;
    m_impl->form.deviceListTableWidget->removeRow(row);
    m_impl->rows.erase(found);
    // Every row below the removed one moves up by one, so its stored index is decremented to
    // match.
    for (auto& entry : m_impl->rows)
        if (entry.second > row)
            --entry.second;
}

void ProgressDialog::clearUnits()
{
    // Both the table items and the IP map are emptied, so later setters start numbering again from
    // row 0.
    m_impl->form.deviceListTableWidget->clearContents();
    m_impl->form.deviceListTableWidget->setRowCount(0);
    m_impl->rows.clear();
}
