#pragma once
// What the scanner's requests to a unit are made of: object ids looked up by mnemonic in the
// loaded object list, and Int32 values. Shared by the firmware updater's reboot and the main
// widget's unit actions; callable from any thread.

#include <cstdint>

#include "varnlib/DataBuffer.h"
#include "varnlib/Error.h"

namespace tq::varn {

// The result of a look-up: the id, or the object list's error (id 0).
struct ObjectId {
    Error error = Error::Ok;
    std::uint32_t id = 0;
    bool ok() const { return error == Error::Ok; }
};

// The object id of a mnemonic. When `keep` is set, an id found is kept for the rest of the
// process and later look-ups of the mnemonic return it without the list; a failed look-up is
// never kept (the caller sends nothing and reports the error).
ObjectId lookUpObject(char const* mnemonic, bool keep);

// An Int32 value for a Set request.
DataBuffer int32Value(std::int32_t value);

} // namespace tq::varn
