// A sockix user's program, built against the installed library alone: it checks the
// library's interface version, then echoes a message over TCP on 127.0.0.1 between a
// listener and a client stream of one manager, and uses the DataBuffer that comes with
// the library. Exit status 0 and "echo: <message>" when everything worked.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <future>
#include <memory>
#include <string>

#include "sockix/sockix.h"

namespace {

using tq::basekit::DataBuffer;
using tq::sockix::SocketError;
using tq::sockix::SocketManager;
using tq::sockix::SocketStream;

constexpr std::chrono::milliseconds kIoTimeout{10000};

int fail(std::string const& what, SocketError error = SocketError::NoError)
{
    // operator! and errorToString come from the library.
    std::string const reason = !error ? std::string() : ": " + tq::sockix::errorToString(error);
    std::fprintf(stderr, "sockix_echo: %s%s\n", what.c_str(), reason.c_str());
    return 1;
}

bool failed(SocketError error)
{
    return error != SocketError::NoError;
}

// A user's delegate: derives from the library's class (its vtable and type information
// come from the library); the echo uses callbacks, so nothing reaches it.
class Delegate : public SocketManager::Delegate {};

// Echoes what arrives on one accepted stream until the peer closes it.
void echo(std::shared_ptr<SocketStream> const& stream)
{
    auto buffer = std::make_shared<DataBuffer>();
    buffer->reserve(256);
    stream->receiveAsync(
        buffer.get(), false,
        [buffer](std::shared_ptr<SocketStream> socket, SocketError error, DataBuffer*) {
            if (failed(error)) {
                socket->close(false);
                return;
            }
            socket->sendAsync(
                DataBuffer(*buffer),
                [](std::shared_ptr<SocketStream> sent, SocketError sendError) {
                    if (!sendError)
                        echo(sent);
                    else
                        sent->close(false);
                },
                kIoTimeout);
        },
        std::chrono::milliseconds(0));
}

int run(SocketManager& manager)
{
    auto listener = manager.createSocketListener();
    if (auto error = listener->listen(0, 4); failed(error))
        return fail("listen", error);
    std::uint16_t port = 0;
    if (auto error = listener->getLocalPort(&port); failed(error))
        return fail("getLocalPort", error);
    auto accepted = listener->acceptAsync(
        [](std::shared_ptr<tq::sockix::SocketListener>, SocketError error, std::shared_ptr<SocketStream> stream) {
            if (!error)
                echo(stream);
        });
    if (failed(accepted))
        return fail("acceptAsync", accepted);

    auto client = manager.createSocketStream();
    if (auto error = client->connect("127.0.0.1", port); failed(error))
        return fail("connect", error);

    // The message is built through the buffer's own operations.
    DataBuffer message(std::string("hello "));
    message.append(std::string("from a sockix user"));
    DataBuffer prefix("xx", 2);
    prefix.append(message.data(), message.size());
    prefix.consume(2);
    if (!(prefix == message) || message.view().size() != message.size())
        return fail("DataBuffer");
    if (auto error = client->send(message); failed(error))
        return fail("send", error);

    DataBuffer reply;
    reply.reserve(message.size());
    std::promise<SocketError> received;
    auto receiving = client->receiveAsync(
        &reply, true,
        [&received](std::shared_ptr<SocketStream>, SocketError error, DataBuffer*) { received.set_value(error); },
        kIoTimeout);
    if (failed(receiving))
        return fail("receiveAsync", receiving);
    auto done = received.get_future();
    if (done.wait_for(2 * kIoTimeout) != std::future_status::ready)
        return fail("no reply");
    if (auto error = done.get(); failed(error))
        return fail("receive", error);
    if (!(reply == message))
        return fail("reply differs: " + std::string(reply.data(), reply.data() + reply.size()));

    client->close(true);
    client->release();
    listener->close(true);
    listener->release();
    std::printf("echo: %s\n", std::string(reply.data(), reply.data() + reply.size()).c_str());
    return 0;
}

} // namespace

int main()
{
    if (!tq::sockix::isCompatibleWithInterfaceVersion(tq::sockix::kInterfaceVersion))
        return fail("interface version " + std::to_string(tq::sockix::getInterfaceVersion()));
#ifdef SOCKIX_PACKAGE_VERSION
    if (tq::sockix::getVersion() != SOCKIX_PACKAGE_VERSION)
        return fail("library version " + tq::sockix::getVersion() + ", package version " SOCKIX_PACKAGE_VERSION);
#endif
    std::string netmask;
    if (auto error = tq::sockix::getNetmask("10.0.0.1", netmask); failed(error) || netmask != "255.0.0.0")
        return fail("getNetmask gave " + netmask, error);

    Delegate delegate;
    SocketManager* manager = SocketManager::createRawSocketManager(&delegate);
    int const status = run(*manager);
    manager->destroy();
    return status;
}
