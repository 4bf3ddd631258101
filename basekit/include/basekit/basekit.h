#pragma once

// Everything of the utility library in one include.
#include "basekit/databuffer.h"
#include "basekit/enumbitfield.h"
#include "basekit/file.h"
#include "basekit/observer.h"
#include "basekit/specialpath.h"
#include "basekit/stringutils.h"
#include "basekit/thread.h"
#include "basekit/utf8.h"
#include "basekit/version.h"
