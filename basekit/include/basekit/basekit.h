#pragma once

// Everything of the utility library in one include.
#include "basekit/DataBuffer.h"
#include "basekit/EnumBitfield.h"
#include "basekit/File.h"
#include "basekit/IgnoreExceptions.h"
#include "basekit/Observer.h"
#include "basekit/SpecialPath.h"
#include "basekit/StringUtils.h"
#include "basekit/Thread.h"
#include "basekit/Utf8.h"
#include "basekit/Version.h"
