#pragma once

// varnlib, the device-communication library: everything in one include.

#include "varnlib/Constants.h"
#include "varnlib/DataBuffer.h"
#include "varnlib/Discovery.h"
#include "varnlib/Error.h"
#include "varnlib/ObjectList.h"
#include "varnlib/RawSender.h"
#include "varnlib/Request.h"
#include "varnlib/Unit.h"
#include "varnlib/Version.h"
