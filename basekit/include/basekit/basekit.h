#pragma once

// Everything of the utility library in one include.
#include "basekit/databuffer.h"
#include "basekit/enumbitfield.h"
#include "basekit/observer.h"
#include "basekit/stringutils.h"
#include "basekit/version.h"
