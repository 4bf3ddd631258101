#pragma once

// The library is built with hidden symbol visibility; what carries this macro, together
// with basekit's DataBuffer (whose header sockix.h includes), is its binary interface. The
// linker's version script (sockix/libsockix.map) keeps everything else local.
#if defined(_WIN32)
#if defined(SOCKIX_BUILDING)
#define SOCKIX_EXPORT __declspec(dllexport)
#else
#define SOCKIX_EXPORT __declspec(dllimport)
#endif
#else
#define SOCKIX_EXPORT __attribute__((visibility("default")))
#endif
