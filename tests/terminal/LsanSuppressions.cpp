// System libraries under Qt keep a few allocations for the life of the process (fontconfig's
// caches; D-Bus's connection data on a real display, as under Xvfb); LeakSanitizer is told to
// ignore them in the terminal's GUI tests and its demo.

extern "C" const char* __lsan_default_suppressions(); // NOLINT: sanitizer hook

extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n"
           "leak:libdbus-1.so\n";
}
