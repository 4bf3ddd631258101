#include "varnlib/RawSender.h"

namespace tq::varn {

RawSender* RawSender::createRawRawSender(std::string const&, adapters::IPAddress const&)
{
    throw Exception("Raw sender not available yet");
}

std::shared_ptr<RawSender> RawSender::create(std::string const& adapterId, adapters::IPAddress const& localAddress)
{
    return std::shared_ptr<RawSender>(createRawRawSender(adapterId, localAddress), [](RawSender* s) { s->destroy(); });
}

} // namespace tq::varn
