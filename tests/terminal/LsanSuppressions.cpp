// System libraries under Qt keep a few allocations for the life of the process (fontconfig's
// caches); LeakSanitizer is told to ignore them in the terminal's GUI tests.

extern "C" const char* __lsan_default_suppressions(); // NOLINT: sanitizer hook

extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n";
}
