/*
 * Keeps a batch's requests in a plain vector. A batch can only be created on the heap through
 * createRawBatch, and both ownership paths end in destroy.
 */
#include "varnlib/Request.h"

#include <new>

namespace tq::varn {

Batch* createRawBatch() noexcept
{
    return new (std::nothrow) Batch();
}

std::shared_ptr<Batch> Batch::create()
{
    Batch* raw = createRawBatch();
    if (raw == nullptr)
        throw std::bad_alloc();
    // The deleter calls destroy because the destructor is private.
    return std::shared_ptr<Batch>(raw, [](Batch* b) { b->destroy(); });
}

void Batch::addRequest(Request request)
{
    m_requests.push_back(std::move(request));
}

void Batch::addRequests(std::vector<Request> requests)
{
    m_requests.reserve(m_requests.size() + requests.size());
    for (auto& r : requests)
        m_requests.push_back(std::move(r));
}

void Batch::destroy() noexcept
{
    delete this;
}

} // namespace tq::varn
