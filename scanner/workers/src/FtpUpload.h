#pragma once
// One unit's FTP path of the firmware updater (a ".pkg" package), as its upload threads run
// it: shared with the transfer benchmark, which times the updater's own path.

#include <functional>
#include <string>

#include "transfer/CurlHelper.h"
#include "workers/FirmwareUpdater.h"

namespace workers_detail {

// Sets up a unit's helper as the updater does: the run's time-outs (listing and deleting:
// `transfer`; an upload: `upload`), and `cancel` asked throughout every request (listing,
// deletions, uploads) and before the close of a session.
void setUpUnitHelper(CurlHelper& curl, FirmwareUpdater::Limits const& limits, std::function<bool()> cancel);

// The FTP path for the unit's update folder `folderUrl` (ends in '/'): the folder listed and
// cleared (every file but ".report" deleted; sub-folders are left alone), `lockedCancel`
// asked after the listing and after each deletion (true: Canceled); then the payload uploaded
// as "tqupdate.pkg" with `cancel` and `progress` (percentages, see UploadProgress.h). The
// first failure ends the path with its error (PrepareTimedOut for a listing or deletion that
// timed out, UploadTimedOut for the upload, ...).
FirmwareUpdater::Error uploadPackageByFtp(CurlHelper const& curl, std::string const& folderUrl,
                                          CurlHelper::UploadSource const& payload,
                                          std::function<bool()> const& lockedCancel, std::function<bool()> cancel,
                                          std::function<void(int)> progress);

} // namespace workers_detail
