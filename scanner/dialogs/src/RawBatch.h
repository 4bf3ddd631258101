#pragma once
// A raw batch owned for the length of one send and freed through its own destroy operation.

#include "varnlib/Request.h"

#include <memory>

namespace dialogs {

struct RawBatchDeleter {
    void operator()(tq::varn::Batch* batch) const noexcept
    {
        if (batch)
            batch->destroy();
    }
};

using RawBatch = std::unique_ptr<tq::varn::Batch, RawBatchDeleter>;

inline RawBatch makeRawBatch()
{
    return RawBatch(tq::varn::createRawBatch());
}

} // namespace dialogs
