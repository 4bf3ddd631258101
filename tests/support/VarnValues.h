#pragma once

// Object ids and values for suites and benchmarks that talk varnlib (header only; the user
// links varnlib): the id of a mnemonic in the loaded object list, and an Int32 value.

#include "varnlib/DataBuffer.h"
#include "varnlib/ObjectList.h"

#include <cstdint>

namespace tqtest {

// The id of a mnemonic in the object list loaded into varnlib (0 when it is unknown).
inline std::uint32_t id(char const* mnemonic)
{
    return tq::varn::objectlist::mnemonicToId(mnemonic).second;
}

// One 32-bit integer as varnlib carries it (numbers and flags).
inline tq::varn::DataBuffer int32(std::int32_t value)
{
    tq::varn::DataBuffer buffer(tq::varn::DataType::Int32);
    buffer.push_back(value);
    return buffer;
}

} // namespace tqtest
