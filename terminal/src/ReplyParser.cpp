/*
 * Splits the unit's replies into lines, classifies each and stores known keys' values into a
 * RawDeviceInfo. append only collects bytes. parse cuts the complete lines off the buffer and
 * reads each once into m_record and, unless a reset came during the same call, into m_committed;
 * then it reads the unfinished tail into m_record alone. A tentative tail value is undone from
 * m_committed at the next call. reset bumps m_generation, which parse compares to notice a reset
 * made from inside a handler call.
 */
#include "ReplyParser.h"

#include <array>
#include <utility>

namespace tollvik {
namespace {

constexpr std::string_view kDone = "Done.";
constexpr std::string_view kError = "Error!";
constexpr std::string_view kSeparator = " = ";

// Looked up by exact comparison in a linear scan; the names are all distinct, so the order of
// entries does not change which key matches.
constexpr std::array<std::pair<std::string_view, ReplyKey>, kReplyKeyCount> kKeys{{
    {"mac address", ReplyKey::MacAddress},
    {"board id", ReplyKey::BoardId},
    {"s/n board", ReplyKey::BoardSerial},
    {"s/n device", ReplyKey::DeviceSerial},
    {"device type", ReplyKey::DeviceType},
    {"network mode", ReplyKey::NetworkMode},
    {"ip(n) port(x)", ReplyKey::Normal},
    {"ip(r) port(1)", ReplyKey::Port1},
    {"ip(r) port(2)", ReplyKey::Port2},
    {"version fw", ReplyKey::FirmwareVersion},
}};

void copyField(RawDeviceInfo& to, const RawDeviceInfo& from, ReplyKey key)
{
    switch (key) {
    case ReplyKey::MacAddress: to.macAddress = from.macAddress; break;
    case ReplyKey::BoardId: to.boardId = from.boardId; break;
    case ReplyKey::BoardSerial: to.boardSerial = from.boardSerial; break;
    case ReplyKey::DeviceSerial: to.deviceSerial = from.deviceSerial; break;
    case ReplyKey::DeviceType: to.deviceType = from.deviceType; break;
    case ReplyKey::NetworkMode: to.networkMode = from.networkMode; break;
    case ReplyKey::Normal: to.normal = from.normal; break;
    case ReplyKey::Port1: to.port1 = from.port1; break;
    case ReplyKey::Port2: to.port2 = from.port2; break;
    case ReplyKey::FirmwareVersion: to.firmwareVersion = from.firmwareVersion; break;
    }
}

// Restores m_parsing however parse() is left.
class Flag {
public:
    explicit Flag(bool& flag)
        : m_flag(flag)
    {
        m_flag = true;
    }
    ~Flag() { m_flag = false; }
    Flag(const Flag&) = delete;
    Flag& operator=(const Flag&) = delete;

private:
    bool& m_flag;
};

} // namespace

ClassifiedLine classifyLine(std::string_view line)
{
    ClassifiedLine result;
    if (line == kDone) {
        result.kind = LineKind::Done;
        return result;
    }
    if (line.starts_with(kError)) {
        result.kind = LineKind::Error;
        return result;
    }
    // Split at every " = ", searching on after each match; exactly two parts are wanted.
    const std::size_t at = line.find(kSeparator);
    // Example: "board id = a = b" holds the separator twice and stays Other, as does "board id=7",
    // which holds none.
    if (at == std::string_view::npos || line.find(kSeparator, at + kSeparator.size()) != std::string_view::npos)
        return result;
    const std::string_view key = line.substr(0, at);
    for (const auto& [name, id] : kKeys) {
        if (key == name) {
            result.kind = LineKind::Key;
            result.key = id;
            // The value runs to the end of the line and may be empty, as for "board id = ".
            result.value = line.substr(at + kSeparator.size());
            break;
        }
    }
    return result;
}

bool splitAddressTriple(std::string_view value, RawAddressTriple& triple)
{
    const std::size_t first = value.find(' ');
    if (first == std::string_view::npos)
        return false;
    const std::size_t second = value.find(' ', first + 1);
    if (second == std::string_view::npos || value.find(' ', second + 1) != std::string_view::npos)
        return false;
    triple.ip.assign(value.substr(0, first));
    triple.mask.assign(value.substr(first + 1, second - first - 1));
    triple.gateway.assign(value.substr(second + 1));
    return true;
}

bool storeValue(RawDeviceInfo& record, ReplyKey key, std::string_view value)
{
    switch (key) {
    case ReplyKey::MacAddress: record.macAddress.assign(value); return true;
    case ReplyKey::BoardId: record.boardId.assign(value); return true;
    case ReplyKey::BoardSerial: record.boardSerial.assign(value); return true;
    case ReplyKey::DeviceSerial: record.deviceSerial.assign(value); return true;
    case ReplyKey::DeviceType: record.deviceType.assign(value); return true;
    case ReplyKey::NetworkMode: record.networkMode = value == "r" ? 1 : 0; return true;
    case ReplyKey::Normal: return splitAddressTriple(value, record.normal);
    case ReplyKey::Port1: return splitAddressTriple(value, record.port1);
    case ReplyKey::Port2: return splitAddressTriple(value, record.port2);
    case ReplyKey::FirmwareVersion: record.firmwareVersion.assign(value); return true;
    }
    return false;
}

ReplyParser::ReplyParser(std::size_t tentativeLimit)
    : m_tentativeLimit(tentativeLimit)
{}

void ReplyParser::append(std::string_view bytes)
{
    m_buffer.append(bytes);
}

void ReplyParser::reset()
{
    m_buffer.clear();
    m_scanned = 0;
    m_record = RawDeviceInfo{};
    m_committed = RawDeviceInfo{};
    m_committedKeys.reset();
    m_keyLineSeen = false;
    m_tailReacted = false;
    m_tailStored = false;
    // A parse running when a handler calls reset sees the changed count and stops treating later
    // lines as part of the old reply.
    ++m_generation;
}

bool ReplyParser::readLine(std::string_view line, bool detached, bool& updated, Handler& handler)
{
    const ClassifiedLine c = classifyLine(line);
    switch (c.kind) {
    case LineKind::Done: handler.onDoneLine(); return true;
    case LineKind::Error: handler.onErrorLine(); return true;
    case LineKind::Key:
        updated = true;
        storeValue(m_record, c.key, c.value);
        // Lines read after a reset in the same call go into the fresh m_record only; m_committed
        // and m_keyLineSeen stay as reset left them.
        if (!detached) {
            m_keyLineSeen = true;
            // A bad address value leaves its key uncommitted, so a tentative store under that key
            // is not undone from m_committed.
            if (storeValue(m_committed, c.key, c.value))
                m_committedKeys.set(static_cast<std::size_t>(c.key));
        }
        return false;
    case LineKind::Other: break;
    }
    return false;
}

bool ReplyParser::parse(Handler& handler)
{
    if (m_parsing)
        return false;
    Flag busy(m_parsing);
    bool updated = false;

    for (;;) {
        // Any complete key line since the last command, one read in an earlier call included,
        // makes the result true.
        updated = updated || m_keyLineSeen;
        const std::uint64_t generation = m_generation;

        // The unfinished line read last time may have overwritten a value that complete lines
        // had stored; a full re-read would store those lines' value again before going on.
        if (m_tailStored) {
            // Example: "board id = 7\r\n" committed 7, then the tail "board id = 1" stored 1; here
            // 7 returns before the line, now complete, is read.
            if (m_committedKeys.test(static_cast<std::size_t>(m_tailKey)))
                copyField(m_record, m_committed, m_tailKey);
            m_tailStored = false;
        }

        // Complete lines that arrived since the last call, each read once.
        std::string lines;
        bool firstLineReacted = false;
        // Only bytes past m_scanned are searched, and rfind takes every complete line at once.
        // Example: buffer "ab" with m_scanned 2, then "c\nd" appended: lastFeed 1, end 4, lines
        // "abc\n", buffer "d".
        const std::size_t lastFeed = std::string_view(m_buffer).substr(m_scanned).rfind('\n');
        if (lastFeed != std::string_view::npos) {
            const std::size_t end = m_scanned + lastFeed + 1;
            lines.assign(m_buffer, 0, end);
            m_buffer.erase(0, end);
            // Example: a tail "Done." called onDoneLine last time; when "\r\n" arrives, the now
            // complete "Done." is skipped below so the call is not repeated.
            firstLineReacted = m_tailReacted;
            m_tailReacted = false;
        }
        const std::size_t tailSize = m_buffer.size();
        // What remains holds no line feed, so the next call searches only bytes appended after it.
        m_scanned = tailSize;
        // The unfinished line, kept apart: a handler call may drop the buffer.
        const bool tailWhole = tailSize <= m_tentativeLimit;
        // A tail longer than the limit keeps only its first six bytes, enough to test for the
        // "Error!" prefix.
        const std::string tail = m_buffer.substr(0, tailWhole ? tailSize : kError.size());

        std::size_t pos = 0;
        bool first = true;
        while (pos < lines.size()) {
            const std::size_t feed = lines.find('\n', pos);
            std::string_view line(lines.data() + pos, feed - pos);
            if (!line.empty() && line.back() == '\r')
                line.remove_suffix(1);
            pos = feed + 1;
            // The first line was the unfinished one last time and has had its reaction then.
            if (first && firstLineReacted && generation == m_generation) {
                first = false;
                continue;
            }
            first = false;
            readLine(line, generation != m_generation, updated, handler);
        }

        if (!tail.empty()) {
            // The reset dropped the buffer, so this tail will never come back as a complete line.
            if (generation != m_generation) {
                // A command was sent while reading the lines above: the unfinished line is
                // gone from the buffer and is read once, into the fresh record.
                if (tailWhole)
                    readLine(tail, true, updated, handler);
                else if (tail.starts_with(kError))
                    handler.onErrorLine();
            } else if (tailWhole) {
                const ClassifiedLine c = classifyLine(tail);
                if (c.kind == LineKind::Key) {
                    updated = true;
                    // Stored into m_record only; m_tailStored records whether it must be undone at
                    // the next call.
                    m_tailStored = storeValue(m_record, c.key, c.value);
                    m_tailKey = c.key;
                } else if (c.kind != LineKind::Other && !m_tailReacted) {
                    m_tailReacted = true;
                    if (c.kind == LineKind::Done)
                        handler.onDoneLine();
                    else
                        handler.onErrorLine();
                }
            } else if (!m_tailReacted && tail.starts_with(kError)) {
                m_tailReacted = true;
                handler.onErrorLine();
            }
        }

        // Bytes appended during a handler call (a message box runs the event loop).
        if (m_buffer.size() <= m_scanned)
            break;
    }
    // True also when the only key lines read were detached ones or the tentative tail.
    return updated;
}

} // namespace tollvik
