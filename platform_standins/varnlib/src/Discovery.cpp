#include "varnlib/Discovery.h"

namespace tq::varn {

Discovery* Discovery::createRawDiscovery(std::string const&, adapters::IPAddress const&)
{
    throw Exception("Discovery not available yet");
}

std::shared_ptr<Discovery> Discovery::create(std::string const& adapterId, adapters::IPAddress const& localAddress)
{
    return std::shared_ptr<Discovery>(createRawDiscovery(adapterId, localAddress), [](Discovery* d) { d->destroy(); });
}

} // namespace tq::varn
