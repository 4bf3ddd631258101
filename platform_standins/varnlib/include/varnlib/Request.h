#pragma once

// Requests (object writes) and batches of requests.

#include <cstdint>
#include <memory>
#include <vector>

#include "varnlib/DataBuffer.h"

namespace tq::varn {

// One request on one unit object. An aggregate, so that
//   Request{Request::Set, 0, id, value, 0}
// builds it field by field.
struct Request {
    // Operations. The scanner sends only Set; Get reads the value (unit sessions only).
    enum Operation : std::uint8_t {
        Get = 1,
        Set = 2,
    };

    std::uint8_t operation = Set; // an Operation
    std::uint8_t flags = 0;       // always 0
    std::uint32_t objectId = 0;
    DataBuffer value;
    std::uint32_t reserved = 0; // always 0
};

// An ordered list of requests, sent as one message by RawSender::send or
// Unit::sendBatch. Made by createRawBatch (freed by destroy) or Batch::create
// (a shared pointer whose deleter calls destroy).
class Batch {
public:
    static std::shared_ptr<Batch> create();

    void addRequest(Request request);
    // Appends the requests in the order given.
    void addRequests(std::vector<Request> requests);

    std::vector<Request> const& requests() const noexcept { return m_requests; }
    std::size_t size() const noexcept { return m_requests.size(); }
    bool empty() const noexcept { return m_requests.empty(); }
    void clear() noexcept { m_requests.clear(); }

    // Frees the batch.
    void destroy() noexcept;

    Batch(Batch const&) = delete;
    Batch& operator=(Batch const&) = delete;

private:
    friend Batch* createRawBatch() noexcept;
    Batch() = default;
    ~Batch() = default;

    std::vector<Request> m_requests;
};

// A new empty batch; free it with destroy(). Returns null only when out of memory.
Batch* createRawBatch() noexcept;

} // namespace tq::varn
