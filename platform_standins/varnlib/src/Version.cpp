#include "varnlib/Version.h"

#include "varnlib/Error.h"

#ifndef TQ_VARN_REPORTED_INTERFACE
#define TQ_VARN_REPORTED_INTERFACE 302
#endif

namespace tq::varn {

char const* getVersion() noexcept
{
    return "3.2.0";
}

unsigned getInterfaceVersion() noexcept
{
    return TQ_VARN_REPORTED_INTERFACE;
}

bool isCompatibleWithInterfaceVersion(unsigned version) noexcept
{
    return version == getInterfaceVersion();
}

void initialize() noexcept
{
    // Nothing to prepare: every socket write uses MSG_NOSIGNAL, so a unit that closes
    // its session cannot raise SIGPIPE, and the library leaves signal handling alone.
}

char const* errorText(Error error) noexcept
{
    switch (error) {
    case Error::Ok: return "Ok";
    case Error::FileNotFound: return "File not found";
    case Error::FileReadError: return "File cannot be read";
    case Error::ParseErrors: return "Lines of the object list were skipped";
    case Error::NoObjectList: return "No object list loaded";
    case Error::UnknownMnemonic: return "Unknown mnemonic";
    }
    return "Unknown error";
}

} // namespace tq::varn
