#pragma once
// What the dialogs that write unit objects need from their owner: send one raw batch to a
// unit now, and report a failed send to the user. The main widget implements it.

namespace tq::adapters {
class IPAddress;
class MacAddress;
} // namespace tq::adapters

namespace tq::varn {
class Batch;
} // namespace tq::varn

class RawSenderDelegate {
public:
    virtual ~RawSenderDelegate() = default;

    // Reports a failed raw request (code: the send's result) to the user.
    virtual void onError(int code) = 0;
    // Sends the batch to the unit with that MAC address (ip: where it was last seen) now.
    // Returns 0 when sent, else the sender's error code.
    virtual int send(tq::adapters::MacAddress const& mac, tq::adapters::IPAddress const& ip,
                     tq::varn::Batch& batch) = 0;
};
