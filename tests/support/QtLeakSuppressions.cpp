// System libraries under Qt keep a few allocations for the life of the process (fontconfig's
// caches); LeakSanitizer is told to ignore them. Compiled into every program that links
// tq_testsupport_qt (an interface source, so no symbol needs to pull it in).

extern "C" char const* __lsan_default_suppressions(); // sanitizer hook

extern "C" char const* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n";
}
