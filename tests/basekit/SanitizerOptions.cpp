// The suites ask for impossible allocations on purpose and expect std::bad_alloc;
// the sanitizers' allocators must return null for them instead of ending the process.
extern "C" char const* __asan_default_options()
{
    return "allocator_may_return_null=1";
}

extern "C" char const* __tsan_default_options()
{
    return "allocator_may_return_null=1";
}
