// A RawSenderDelegate for the dialog suites: keeps a copy of every batch it is given (with the
// unit's addresses), answers with a chosen result code and records each reported error.
#pragma once

#include "dialogs/RawSenderDelegate.h"

#include "adapters/IPAddress.h"
#include "adapters/MacAddress.h"
#include "varnlib/Request.h"

#include <functional>
#include <vector>

namespace dialogtest {

struct SentBatch {
    tq::adapters::MacAddress mac;
    tq::adapters::IPAddress ip;
    std::vector<tq::varn::Request> requests;
};

class RecordingSender : public RawSenderDelegate {
public:
    void onError(int code) override
    {
        errors.push_back(code);
        if (reportError)
            reportError(code);
    }
    int send(tq::adapters::MacAddress const& mac, tq::adapters::IPAddress const& ip, tq::varn::Batch& batch) override
    {
        sent.push_back({mac, ip, batch.requests()});
        if (forward)
            return forward(mac, ip, batch);
        return result;
    }

    int result = 0;
    // When set, the batch goes on through it (for example to a real sender).
    std::function<int(tq::adapters::MacAddress const&, tq::adapters::IPAddress const&, tq::varn::Batch&)> forward;
    // When set, runs inside onError, as the owner's report would (it may run an event loop).
    std::function<void(int)> reportError;
    std::vector<SentBatch> sent;
    std::vector<int> errors;
};

} // namespace dialogtest
