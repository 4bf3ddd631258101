#pragma once
// A unit on the far end of a pseudo-terminal pair, for the terminal's tests, benchmark and demo.
//
// The terminal opens the pair's slave side like a serial port; the unit reads the master side
// on the Qt event loop, records every byte the terminal writes, splits the stream into
// commands ("\n\r<command>\n\r") and answers each with a scripted reply, delivered whole, in
// pieces of a chosen size or byte by byte, with a pause between pieces.

#include <QByteArray>
#include <QMap>
#include <QObject>
#include <QSocketNotifier>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <memory>
#include <utility>

class SimulatedUnit {
public:
    SimulatedUnit();
    ~SimulatedUnit();
    SimulatedUnit(const SimulatedUnit&) = delete;
    SimulatedUnit& operator=(const SimulatedUnit&) = delete;

    // Path of the side the terminal opens: a link of the test's own to the pseudo-terminal
    // (e.g. "/dev/pts/7"), so that the unit can come back under the same name.
    QString portPath() const { return m_portPath; }
    // A descriptor of that side kept open by the test (for tcgetattr).
    int portFd() const { return m_slaveFd; }

    // Every byte the terminal has written so far, and the commands found in them.
    QByteArray wire() const { return m_wire; }
    QStringList commands() const { return m_commands; }
    void clearWire();

    // The reply to a command; a command without one gets no answer. Replies to "setip ..." and
    // "setip_r ..." are looked up by their first word.
    // `pieceSize` other than -1 overrides the delivery's piece size for this reply.
    void script(const QString& command, const QByteArray& reply, int pieceSize = -1)
    {
        m_replies[command] = Reply{reply, pieceSize};
    }

    // Called with every command found, before its reply is looked up: a unit with a state
    // of its own (the terminal demo's, tools/demo/TollvikDemo.cpp) scripts its replies there.
    void setCommandHook(std::function<void(const QString&)> hook) { m_commandHook = std::move(hook); }

    // How replies are delivered: in pieces of `pieceSize` bytes (0: whole) with `pauseMs`
    // between pieces.
    void setDelivery(int pieceSize, int pauseMs);

    // Sends bytes unasked, with the delivery set.
    void send(const QByteArray& bytes);

    // Chatters: `line` every `intervalMs` ms until stopChatter.
    void startChatter(const QByteArray& line, int intervalMs);
    void stopChatter();

    // The far end goes away (the master side is closed).
    void hangUp();
    // After hangUp: the unit is back on a new pseudo-terminal under the same path.
    void comeBack();

    bool idle() const { return m_queue.isEmpty(); }

    // Typical replies.
    static QByteArray infoReply(bool redundant);

private:
    void onReadable();
    void deliverNext();
    void writeAll(const QByteArray& bytes);

    void openTerminal();

    int m_masterFd = -1;
    int m_slaveFd = -1;
    QString m_linkFolder;
    QString m_portPath;
    std::unique_ptr<QSocketNotifier> m_notifier;
    QTimer m_deliveryTimer;
    QTimer m_chatterTimer;
    QByteArray m_chatterLine;
    QByteArray m_inbox;
    QByteArray m_wire;
    QStringList m_commands;
    struct Reply {
        QByteArray bytes;
        int pieceSize = -1;
    };
    struct Piece {
        QByteArray bytes;
        int pieceSize = 0;
    };
    void queue(const QByteArray& bytes, int pieceSize);
    QMap<QString, Reply> m_replies;
    std::function<void(const QString&)> m_commandHook;
    QList<Piece> m_queue;
    int m_pieceSize = 0;
};
