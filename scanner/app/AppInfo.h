#pragma once
// The identity constants live in the tq_scanner_appinfo library.
#include "appinfo/AppInfo.h"
