/*
 * Plays the far end of a pseudo-terminal pair. The constructor makes a private temporary folder
 * holding a symlink to the pair's slave side, and reads the master side without blocking, through
 * a QSocketNotifier on the Qt event loop. onReadable keeps every byte it receives, cuts out each
 * complete command frame, calls the hook and queues any scripted reply. deliverNext writes that
 * queue one piece per tick of a single-shot timer, and writeAll does the actual writing. hangUp
 * closes the master side and drops the queue. comeBack opens a new pair and points the same link
 * at it, so the port path never changes.
 */
#include "SimulatedUnit.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <pty.h>
#include <stdexcept>
#include <unistd.h>

SimulatedUnit::SimulatedUnit()
{
    // mkdtemp replaces the trailing X's in place, so the array must be writable, and the folder's
    // final name is read back from it.
    char folder[] = "/tmp/tollvik-unit-XXXXXX";
    if (!::mkdtemp(folder))
        throw std::runtime_error("mkdtemp failed");
    m_linkFolder = QString::fromLocal8Bit(folder);
    m_portPath = m_linkFolder + QStringLiteral("/ttyUnit");
    // m_portPath must be set first, because openTerminal creates the link at that path.
    openTerminal();
    // Single-shot, because deliverNext starts the timer again only while pieces remain, so each
    // timeout writes exactly one piece.
    m_deliveryTimer.setSingleShot(true);
    QObject::connect(&m_deliveryTimer, &QTimer::timeout, [this] { deliverNext(); });
    // Chatter goes straight to the master side and bypasses the reply queue, so it can land
    // between the pieces of a reply.
    QObject::connect(&m_chatterTimer, &QTimer::timeout, [this] { writeAll(m_chatterLine); });
}

SimulatedUnit::~SimulatedUnit()
{
    // The notifier is dropped before the close, so it never watches a descriptor that is already
    // closed.
    m_notifier.reset();
    if (m_masterFd >= 0)
        ::close(m_masterFd);
    if (m_slaveFd >= 0)
        ::close(m_slaveFd);
    ::unlink(m_portPath.toLocal8Bit().constData());
    ::rmdir(m_linkFolder.toLocal8Bit().constData());
}

void SimulatedUnit::openTerminal()
{
    // openpty writes the slave's device path here, and it becomes the symlink's target below.
    char name[256] = {};
    if (::openpty(&m_masterFd, &m_slaveFd, name, nullptr, nullptr) != 0)
        throw std::runtime_error("openpty failed");
    ::fcntl(m_masterFd, F_SETFL, ::fcntl(m_masterFd, F_GETFL) | O_NONBLOCK);
    ::fcntl(m_masterFd, F_SETFD, FD_CLOEXEC);
    ::fcntl(m_slaveFd, F_SETFD, FD_CLOEXEC);
    // The link is replaced in one step: the terminal never finds the path missing.
    const QByteArray link = m_portPath.toLocal8Bit();
    // symlink cannot overwrite an existing path, so the link is made under a spare name and then
    // renamed over the old one; the unlink first removes a spare link left over from an earlier
    // call.
    const QByteArray fresh = link + ".new";
    ::unlink(fresh.constData());
    if (::symlink(name, fresh.constData()) != 0 || ::rename(fresh.constData(), link.constData()) != 0)
        throw std::runtime_error("cannot link the pseudo-terminal");
    // A new notifier for each pair, because comeBack hands openTerminal a new master descriptor.
    m_notifier = std::make_unique<QSocketNotifier>(m_masterFd, QSocketNotifier::Read);
    QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [this] { onReadable(); });
}

void SimulatedUnit::comeBack()
{
    // Acts only after hangUp has set m_masterFd to -1; a call while still connected does nothing.
    if (m_masterFd >= 0)
        return;
    // The old slave descriptor is closed here, because openTerminal overwrites m_slaveFd with the
    // new pair's descriptor.
    if (m_slaveFd >= 0)
        ::close(m_slaveFd);
    m_slaveFd = -1;
    // A half-received frame from the old pair must not become the start of the new pair's first
    // command.
    m_inbox.clear();
    openTerminal();
}

void SimulatedUnit::clearWire()
{
    // m_inbox is kept, so a frame that has only partly arrived still completes later.
    m_wire.clear();
    m_commands.clear();
}

void SimulatedUnit::setDelivery(int pieceSize, int pauseMs)
{
    m_pieceSize = pieceSize;
    // The timer is shared by every queued piece, so a new pause also applies to pieces already
    // queued, while their piece sizes stay as they were queued.
    m_deliveryTimer.setInterval(pauseMs);
}

void SimulatedUnit::send(const QByteArray& bytes)
{
    queue(bytes, m_pieceSize);
}

void SimulatedUnit::queue(const QByteArray& bytes, int pieceSize)
{
    if (bytes.isEmpty())
        return;
    m_queue.append(Piece{bytes, pieceSize});
    // If a delivery is already running, the new piece waits behind it; otherwise its first piece
    // goes out at once, so the pause only ever falls between pieces.
    if (!m_deliveryTimer.isActive())
        deliverNext();
}

void SimulatedUnit::startChatter(const QByteArray& line, int intervalMs)
{
    m_chatterLine = line;
    m_chatterTimer.start(intervalMs);
}

void SimulatedUnit::stopChatter()
{
    m_chatterTimer.stop();
}

void SimulatedUnit::hangUp()
{
    m_notifier.reset();
    m_deliveryTimer.stop();
    m_chatterTimer.stop();
    m_queue.clear();
    if (m_masterFd >= 0)
        ::close(m_masterFd);
    m_masterFd = -1;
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
        // Reads until read returns 0 or -1; on the non-blocking master that is EAGAIN once
        // drained, and any other error also ends the loop.
        const ssize_t n = ::read(m_masterFd, chunk, sizeof chunk);
        if (n <= 0)
            break;
        m_wire.append(chunk, static_cast<int>(n));
        m_inbox.append(chunk, static_cast<int>(n));
    }
    // Commands are framed as "\n\r<command>\n\r".
    for (;;) {
        // Bytes before the opening "\n\r" are dropped together with the frame. For example,
        // "\n\rinfo\n\r" gives start 0 and end 6, then mid(2, 4) is "info" and 8 bytes are
        // removed. The closing "\n\r" is consumed too, so the next command needs its own opening
        // pair.
        const int start = m_inbox.indexOf("\n\r");
        if (start < 0)
            break;
        const int end = m_inbox.indexOf("\n\r", start + 2);
        if (end < 0)
            break;
        const QString command = QString::fromUtf8(m_inbox.mid(start + 2, end - start - 2));
        m_inbox.remove(0, end + 2);
        m_commands.append(command);
        // The hook runs before the lookup, so it can call script() to set the reply for this very
        // command.
        if (m_commandHook)
            m_commandHook(command);
        QString key = command;
        if (!m_replies.contains(key))
            key = command.section(QLatin1Char(' '), 0, 0);
        if (m_replies.contains(key)) {
            const Reply reply = m_replies.value(key);
            queue(reply.bytes, reply.pieceSize >= 0 ? reply.pieceSize : m_pieceSize);
        }
    }
}

void SimulatedUnit::deliverNext()
{
    if (m_queue.isEmpty() || m_masterFd < 0)
        return;
    Piece& next = m_queue.front();
    // A piece size of 0 or less sends the bytes whole. Otherwise, for example, 10 bytes with piece
    // size 4 go out as 4, 4 and 2 over three ticks.
    const int n = next.pieceSize > 0 ? qMin(next.pieceSize, next.bytes.size()) : next.bytes.size();
    writeAll(next.bytes.left(n));
    next.bytes.remove(0, n);
    if (next.bytes.isEmpty())
        m_queue.removeFirst();
    if (!m_queue.isEmpty())
        m_deliveryTimer.start();
}

void SimulatedUnit::writeAll(const QByteArray& bytes)
{
    const char* p = bytes.constData();
    qsizetype left = bytes.size();
    // Spins with 200 µs sleeps while the terminal is not reading, which blocks the event loop
    // meanwhile; any other write error drops the rest of the bytes without a report.
    while (left > 0 && m_masterFd >= 0) {
        const ssize_t n = ::write(m_masterFd, p, static_cast<size_t>(left));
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
