/*
 * Configures ProgressDialog for log retrieval: a fixed object name, the title and status texts,
 * and a Close after the run that hides the dialog and also emits canceled().
 */
#include "dialogs/LogRetrievalDialog.h"

// setState hands these values to the base unchanged, so they must match its Step numbers.
static_assert(LogRetrievalDialog::Idle == 0 && LogRetrievalDialog::Downloading == 1 &&
                  LogRetrievalDialog::Archiving == 2 && LogRetrievalDialog::Complete == 3 &&
                  LogRetrievalDialog::Canceling == 4 && LogRetrievalDialog::Canceled == 5 &&
                  LogRetrievalDialog::Failed == 6,
              "the states are ProgressDialog's steps");

// Passes true for closeReportsCancel, which is the one difference from the firmware update dialog.
LogRetrievalDialog::LogRetrievalDialog(QWidget* parent)
    : ProgressDialog(parent, QStringLiteral("LogRetrievalDialog"),
                     {tr("Logs Retrieval"), tr("Retrieving logs from units..."),
                      QStringLiteral("Downloading logs from units..."), QStringLiteral("Archiving logs..."),
                      QStringLiteral("Logs retrieval complete"), QStringLiteral("Logs retrieval canceled"),
                      QStringLiteral("Logs retrieval failed")},
                     /*closeReportsCancel=*/true)
{}
