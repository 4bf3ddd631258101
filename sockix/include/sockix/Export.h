#pragma once

// The library is built with hidden symbol visibility; only what carries this macro
// is part of its binary interface.
#if defined(_WIN32)
#if defined(SOCKIX_BUILDING)
#define SOCKIX_EXPORT __declspec(dllexport)
#else
#define SOCKIX_EXPORT __declspec(dllimport)
#endif
#else
#define SOCKIX_EXPORT __attribute__((visibility("default")))
#endif
