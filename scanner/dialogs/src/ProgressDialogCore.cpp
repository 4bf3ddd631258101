/*
 * Drives the shared progress-dialog widgets from one state value and keeps the unit table indexed
 * by address. setState moves the label, button and bar together, and a finished state also shows a
 * modal message box. buttonClicked and finished turn a button press or the dialog's end into a
 * cancel or a hide, depending on the current state. The unit methods keep m_rows mapping each
 * address to its table row, so updates land in place and removals shift the rows below.
 */
#include "ProgressDialogCore.h"

#include <QDialog>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>

namespace dialogs {

namespace {

void setBusy(QProgressBar* bar)
{
    // A range of 0 to 0 shows the bar as busy, with no percentage.
    bar->setRange(0, 0);
    bar->setValue(0);
}

void setFull(QProgressBar* bar)
{
    // Range 0 to 1 at value 1 fills the bar completely.
    bar->setRange(0, 1);
    bar->setValue(1);
}

void setCell(QTableWidget* table, int row, int column, QString const& text)
{
    // An existing item is reused; otherwise a new one is handed to the table.
    if (QTableWidgetItem* item = table->item(row, column))
        item->setText(text);
    else
        table->setItem(row, column, new QTableWidgetItem(text));
}

} // namespace

ProgressDialogCore::ProgressDialogCore(ProgressWidgets widgets, ProgressTexts texts, bool closeReportsCancel,
                                       std::function<void()> emitCanceled)
    : m_widgets(widgets)
    , m_texts(std::move(texts))
    , m_closeReportsCancel(closeReportsCancel)
    , m_emitCanceled(std::move(emitCanceled))
{}

void ProgressDialogCore::setState(int state)
{
    // Repeating the current state does nothing, so a finished state's box is not shown twice.
    if (state == m_state)
        return;
    m_state = state;
    QString const* text = nullptr;
    QMessageBox::Icon icon = QMessageBox::Information;
    // States not listed, such as Idle, change only m_state and leave the widgets as they are.
    switch (state) {
    case Working:
    case SecondPhase:
        m_widgets.statusLabel->setText(state == Working ? m_texts.working : m_texts.secondPhase);
        m_widgets.button->setText(QStringLiteral("Cancel"));
        m_widgets.button->setEnabled(true);
        setBusy(m_widgets.progressBar);
        return;
    case Canceling:
        m_widgets.button->setText(QStringLiteral("Cancel"));
        // The button stays disabled, so a second cancel cannot be requested while one is pending.
        m_widgets.button->setEnabled(false);
        setBusy(m_widgets.progressBar);
        return;
    case Complete: text = &m_texts.complete; break;
    case Canceled: text = &m_texts.canceled; break;
    case Failed:
        text = &m_texts.failed;
        icon = QMessageBox::Critical;
        break;
    default: return;
    }
    m_widgets.statusLabel->setText(*text);
    m_widgets.button->setText(QStringLiteral("Close"));
    m_widgets.button->setEnabled(true);
    setFull(m_widgets.progressBar);
    // The box runs its own event loop, so setState returns only once it is closed.
    QMessageBox box(icon, QString(), *text, QMessageBox::Ok, m_widgets.dialog);
    box.exec();
}

void ProgressDialogCore::cancel()
{
    // The state is set first, so the button is already disabled when the cancel callback runs.
    setState(Canceling);
    m_emitCanceled();
}

void ProgressDialogCore::buttonClicked()
{
    switch (m_state) {
    case Working:
    case SecondPhase: cancel(); break;
    case Complete:
    case Canceled:
    case Failed:
        m_widgets.dialog->hide();
        if (m_closeReportsCancel)
            m_emitCanceled();
        break;
    default: break;
    }
}

void ProgressDialogCore::finished()
{
    // Closing the dialog mid-run counts as a cancel; after the run, closing does nothing here.
    if (m_state == Working || m_state == SecondPhase)
        cancel();
}

int ProgressDialogCore::appendRow(QString const& type, QString const& ip, QString const& status)
{
    QTableWidget* table = m_widgets.table;
    int const row = table->rowCount();
    table->insertRow(row);
    table->setItem(row, 0, new QTableWidgetItem(type));
    table->setItem(row, 1, new QTableWidgetItem(ip));
    table->setItem(row, 2, new QTableWidgetItem(status));
    m_rows[ip] = row;
    return row;
}

void ProgressDialogCore::setUnitType(QString const& ip, QString const& text)
{
    auto const found = m_rows.find(ip);
    if (found == m_rows.end()) {
        // An address without a row gets a new one, with an empty status cell.
        appendRow(text, ip, QString());
        return;
    }
    setCell(m_widgets.table, found->second, 0, text);
}

void ProgressDialogCore::setUnitStatus(QString const& ip, QString const& text)
{
    auto const found = m_rows.find(ip);
    if (found == m_rows.end()) {
        appendRow(QString(), ip, text);
        return;
    }
    setCell(m_widgets.table, found->second, 2, text);
}

void ProgressDialogCore::removeUnit(QString const& ip)
{
    auto const found = m_rows.find(ip);
    if (found == m_rows.end())
        return;
    int const row = found->second;
    m_widgets.table->removeRow(row);
    m_rows.erase(found);
    // Rows below the removed one move up by one: removing row 1 of rows 0, 1 and 2 turns the entry
    // for row 2 into 1.
    for (auto& entry : m_rows)
        if (entry.second > row)
            --entry.second;
}

void ProgressDialogCore::clearUnits()
{
    m_widgets.table->clearContents();
    // Clearing the contents leaves empty rows behind; the row count is then set to 0 to match the
    // emptied map.
    m_widgets.table->setRowCount(0);
    m_rows.clear();
}

} // namespace dialogs
