#include "SimulatedUnit.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <pty.h>
#include <stdexcept>
#include <unistd.h>

SimulatedUnit::SimulatedUnit()
{
    char folder[] = "/tmp/tollvik-unit-XXXXXX";
    if (!::mkdtemp(folder))
        throw std::runtime_error("mkdtemp failed");
    linkFolder_ = QString::fromLocal8Bit(folder);
    portPath_ = linkFolder_ + QStringLiteral("/ttyUnit");
    openTerminal();
    deliveryTimer_.setSingleShot(true);
    QObject::connect(&deliveryTimer_, &QTimer::timeout, [this] { deliverNext(); });
    QObject::connect(&chatterTimer_, &QTimer::timeout, [this] { writeAll(chatterLine_); });
}

SimulatedUnit::~SimulatedUnit()
{
    notifier_.reset();
    if (masterFd_ >= 0)
        ::close(masterFd_);
    if (slaveFd_ >= 0)
        ::close(slaveFd_);
    ::unlink(portPath_.toLocal8Bit().constData());
    ::rmdir(linkFolder_.toLocal8Bit().constData());
}

void SimulatedUnit::openTerminal()
{
    char name[256] = {};
    if (::openpty(&masterFd_, &slaveFd_, name, nullptr, nullptr) != 0)
        throw std::runtime_error("openpty failed");
    ::fcntl(masterFd_, F_SETFL, ::fcntl(masterFd_, F_GETFL) | O_NONBLOCK);
    ::fcntl(masterFd_, F_SETFD, FD_CLOEXEC);
    ::fcntl(slaveFd_, F_SETFD, FD_CLOEXEC);
    // The link is replaced in one step: the terminal never finds the path missing.
    const QByteArray link = portPath_.toLocal8Bit();
    const QByteArray fresh = link + ".new";
    ::unlink(fresh.constData());
    if (::symlink(name, fresh.constData()) != 0 || ::rename(fresh.constData(), link.constData()) != 0)
        throw std::runtime_error("cannot link the pseudo-terminal");
    notifier_ = std::make_unique<QSocketNotifier>(masterFd_, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { onReadable(); });
}

void SimulatedUnit::comeBack()
{
    if (masterFd_ >= 0)
        return;
    if (slaveFd_ >= 0)
        ::close(slaveFd_);
    slaveFd_ = -1;
    inbox_.clear();
    openTerminal();
}

void SimulatedUnit::clearWire()
{
    wire_.clear();
    commands_.clear();
}

void SimulatedUnit::setDelivery(int pieceSize, int pauseMs)
{
    pieceSize_ = pieceSize;
    deliveryTimer_.setInterval(pauseMs);
}

void SimulatedUnit::send(const QByteArray& bytes)
{
    queue(bytes, pieceSize_);
}

void SimulatedUnit::queue(const QByteArray& bytes, int pieceSize)
{
    if (bytes.isEmpty())
        return;
    queue_.append(Piece{bytes, pieceSize});
    if (!deliveryTimer_.isActive())
        deliverNext();
}

void SimulatedUnit::startChatter(const QByteArray& line, int intervalMs)
{
    chatterLine_ = line;
    chatterTimer_.start(intervalMs);
}

void SimulatedUnit::stopChatter()
{
    chatterTimer_.stop();
}

void SimulatedUnit::hangUp()
{
    notifier_.reset();
    deliveryTimer_.stop();
    chatterTimer_.stop();
    queue_.clear();
    if (masterFd_ >= 0)
        ::close(masterFd_);
    masterFd_ = -1;
}

QByteArray SimulatedUnit::infoReply(bool redundant)
{
    return QByteArray("device type = 0x00000008\r\n"
                      "s/n device = D-1234\r\n"
                      "version fw = 3.1.4\r\n"
                      "s/n board = B-77\r\n"
                      "mac address = 00:1A:2B:3C:4D:5E\r\n"
                      "board id = 42\r\n") +
           (redundant ? "network mode = r\r\n" : "network mode = n\r\n") +
           "ip(n) port(x) = 192.168.1.20 255.255.255.0 192.168.1.1\r\n"
           "ip(r) port(1) = 192.168.1.20 255.255.255.0 192.168.1.1\r\n"
           "ip(r) port(2) = 192.168.2.20 255.255.255.0 0.0.0.0\r\n";
}

void SimulatedUnit::onReadable()
{
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(masterFd_, chunk, sizeof chunk);
        if (n <= 0)
            break;
        wire_.append(chunk, static_cast<int>(n));
        inbox_.append(chunk, static_cast<int>(n));
    }
    // Commands are framed as "\n\r<command>\n\r".
    for (;;) {
        const int start = inbox_.indexOf("\n\r");
        if (start < 0)
            break;
        const int end = inbox_.indexOf("\n\r", start + 2);
        if (end < 0)
            break;
        const QString command = QString::fromUtf8(inbox_.mid(start + 2, end - start - 2));
        inbox_.remove(0, end + 2);
        commands_.append(command);
        QString key = command;
        if (!replies_.contains(key))
            key = command.section(QLatin1Char(' '), 0, 0);
        if (replies_.contains(key)) {
            const Reply reply = replies_.value(key);
            queue(reply.bytes, reply.pieceSize >= 0 ? reply.pieceSize : pieceSize_);
        }
    }
}

void SimulatedUnit::deliverNext()
{
    if (queue_.isEmpty() || masterFd_ < 0)
        return;
    Piece& next = queue_.front();
    const int n = next.pieceSize > 0 ? qMin(next.pieceSize, next.bytes.size()) : next.bytes.size();
    writeAll(next.bytes.left(n));
    next.bytes.remove(0, n);
    if (next.bytes.isEmpty())
        queue_.removeFirst();
    if (!queue_.isEmpty())
        deliveryTimer_.start();
}

void SimulatedUnit::writeAll(const QByteArray& bytes)
{
    const char* p = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0 && masterFd_ >= 0) {
        const ssize_t n = ::write(masterFd_, p, static_cast<size_t>(left));
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) {
                ::usleep(200);
                continue;
            }
            return;
        }
        p += n;
        left -= n;
    }
}
