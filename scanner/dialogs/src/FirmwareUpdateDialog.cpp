/*
 * Configures ProgressDialog for firmware updates: a fixed object name, the title and status texts,
 * and a Close that only hides the dialog and reports no cancel.
 */
#include "dialogs/FirmwareUpdateDialog.h"

// The State values are passed to setStep unchanged, so they must keep the base's numbering.
static_assert(FirmwareUpdateDialog::Idle == 0 && FirmwareUpdateDialog::Uploading == 1 &&
                  FirmwareUpdateDialog::Rebooting == 2 && FirmwareUpdateDialog::Complete == 3 &&
                  FirmwareUpdateDialog::Canceling == 4 && FirmwareUpdateDialog::Canceled == 5 &&
                  FirmwareUpdateDialog::Failed == 6,
              "the states are ProgressDialog's steps");

// The title and initial status go through tr; the step texts are fixed literals.
FirmwareUpdateDialog::FirmwareUpdateDialog(QWidget* parent)
    : ProgressDialog(parent, QStringLiteral("FirmwareUpdateDialog"),
                     {tr("Firmware Update"), tr("Uploading firmware to units..."),
                      QStringLiteral("Uploading firmware to units..."), QStringLiteral("Rebooting units..."),
                      QStringLiteral("Firmware update complete"), QStringLiteral("Firmware update canceled"),
                      QStringLiteral("Firmware update failed")},
                     /*closeReportsCancel=*/false)
{}
