#include "ReplyParser.h"

#include <array>
#include <utility>

namespace tollvik {
namespace {

constexpr std::string_view kDone = "Done.";
constexpr std::string_view kError = "Error!";
constexpr std::string_view kSeparator = " = ";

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

// Restores parsing_ however parse() is left.
class Flag {
public:
    explicit Flag(bool& flag)
        : flag_(flag)
    {
        flag_ = true;
    }
    ~Flag() { flag_ = false; }
    Flag(const Flag&) = delete;
    Flag& operator=(const Flag&) = delete;

private:
    bool& flag_;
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
    if (at == std::string_view::npos || line.find(kSeparator, at + kSeparator.size()) != std::string_view::npos)
        return result;
    const std::string_view key = line.substr(0, at);
    for (const auto& [name, id] : kKeys) {
        if (key == name) {
            result.kind = LineKind::Key;
            result.key = id;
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
    : tentativeLimit_(tentativeLimit)
{}

void ReplyParser::append(std::string_view bytes)
{
    buffer_.append(bytes);
}

void ReplyParser::reset()
{
    buffer_.clear();
    scanned_ = 0;
    record_ = RawDeviceInfo{};
    committed_ = RawDeviceInfo{};
    committedKeys_.reset();
    keyLineSeen_ = false;
    tailReacted_ = false;
    tailStored_ = false;
    ++generation_;
}

bool ReplyParser::readLine(std::string_view line, bool detached, bool& updated, Handler& handler)
{
    const ClassifiedLine c = classifyLine(line);
    switch (c.kind) {
    case LineKind::Done: handler.onDoneLine(); return true;
    case LineKind::Error: handler.onErrorLine(); return true;
    case LineKind::Key:
        updated = true;
        storeValue(record_, c.key, c.value);
        if (!detached) {
            keyLineSeen_ = true;
            if (storeValue(committed_, c.key, c.value))
                committedKeys_.set(static_cast<std::size_t>(c.key));
        }
        return false;
    case LineKind::Other: break;
    }
    return false;
}

bool ReplyParser::parse(Handler& handler)
{
    if (parsing_)
        return false;
    Flag busy(parsing_);
    bool updated = false;

    for (;;) {
        updated = updated || keyLineSeen_;
        const std::uint64_t generation = generation_;

        // The unfinished line read last time may have overwritten a value that complete lines
        // had stored; a full re-read would store those lines' value again before going on.
        if (tailStored_) {
            if (committedKeys_.test(static_cast<std::size_t>(tailKey_)))
                copyField(record_, committed_, tailKey_);
            tailStored_ = false;
        }

        // Complete lines that arrived since the last call, each read once.
        std::string lines;
        bool firstLineReacted = false;
        const std::size_t lastFeed = std::string_view(buffer_).substr(scanned_).rfind('\n');
        if (lastFeed != std::string_view::npos) {
            const std::size_t end = scanned_ + lastFeed + 1;
            lines.assign(buffer_, 0, end);
            buffer_.erase(0, end);
            firstLineReacted = tailReacted_;
            tailReacted_ = false;
        }
        const std::size_t tailSize = buffer_.size();
        scanned_ = tailSize;
        // The unfinished line, kept apart: a handler call may drop the buffer.
        const bool tailWhole = tailSize <= tentativeLimit_;
        const std::string tail = buffer_.substr(0, tailWhole ? tailSize : kError.size());

        std::size_t pos = 0;
        bool first = true;
        while (pos < lines.size()) {
            const std::size_t feed = lines.find('\n', pos);
            std::string_view line(lines.data() + pos, feed - pos);
            if (!line.empty() && line.back() == '\r')
                line.remove_suffix(1);
            pos = feed + 1;
            // The first line was the unfinished one last time and has had its reaction then.
            if (first && firstLineReacted && generation == generation_) {
                first = false;
                continue;
            }
            first = false;
            readLine(line, generation != generation_, updated, handler);
        }

        if (!tail.empty()) {
            if (generation != generation_) {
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
                    tailStored_ = storeValue(record_, c.key, c.value);
                    tailKey_ = c.key;
                } else if (c.kind != LineKind::Other && !tailReacted_) {
                    tailReacted_ = true;
                    if (c.kind == LineKind::Done)
                        handler.onDoneLine();
                    else
                        handler.onErrorLine();
                }
            } else if (!tailReacted_ && tail.starts_with(kError)) {
                tailReacted_ = true;
                handler.onErrorLine();
            }
        }

        // Bytes appended during a handler call (a message box runs the event loop).
        if (buffer_.size() <= scanned_)
            break;
    }
    return updated;
}

} // namespace tollvik
