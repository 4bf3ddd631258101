/*
 * Resolves object mnemonics to ids, caching successful results when asked, and wraps an int32 in a
 * one-element Int32 buffer.
 */
#include "workers/ObjectIds.h"

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "varnlib/ObjectList.h"

namespace tq::varn {

ObjectId lookUpObject(char const* mnemonic, bool keep)
{
    static std::mutex keptMutex;
    // std::less<> lets find take a string_view without building a std::string.
    static std::map<std::string, std::uint32_t, std::less<>> kept;
    {
        std::lock_guard lock(keptMutex);
        auto const found = kept.find(std::string_view(mnemonic));
        if (found != kept.end())
            return {Error::Ok, found->second};
    }
    // Resolved outside the lock; if two threads race on one mnemonic, emplace keeps the first id
    // stored.
    auto const [error, id] = objectlist::mnemonicToId(mnemonic);
    if (error != Error::Ok)
        return {error, 0};
    if (keep) {
        std::lock_guard lock(keptMutex);
        kept.emplace(mnemonic, id);
    }
    return {error, id};
}

DataBuffer int32Value(std::int32_t value)
{
    DataBuffer buffer(DataType::Int32);
    buffer.push_back(value);
    return buffer;
}

} // namespace tq::varn
