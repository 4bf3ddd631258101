#pragma once
// Reader of the unit's replies on the serial line.
//
// The unit answers with lines ended by "\r\n": a key, " = " and a value, or "Done." or a line
// beginning with "Error!". The reader keeps what the unit reported since the last command in a
// record and tells its handler about "Done." and "Error!" lines.
//
// Replies arrive in pieces. The reader reads each complete line once, and reads the unfinished
// last line tentatively at every arrival (a key line cut in the middle is stored as far as it
// arrived and replaced by its complete form later); the record it keeps is the one a full
// re-read of everything received since the last command would give, at a cost that only grows
// with the new bytes.
//
// No Qt here: the window converts the record into its own types.

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tollvik {

struct RawAddressTriple {
    std::string ip;
    std::string mask;
    std::string gateway;
    bool operator==(const RawAddressTriple&) const = default;
};

struct RawDeviceInfo {
    std::string macAddress;
    std::string boardId;
    std::string boardSerial;
    std::string deviceSerial;
    std::string deviceType;
    int networkMode = 0; // 0 normal, 1 redundant
    RawAddressTriple normal;
    RawAddressTriple port1;
    RawAddressTriple port2;
    std::string firmwareVersion;
    bool operator==(const RawDeviceInfo&) const = default;
};

enum class ReplyKey : std::uint8_t {
    MacAddress,
    BoardId,
    BoardSerial,
    DeviceSerial,
    DeviceType,
    NetworkMode,
    Normal,
    Port1,
    Port2,
    FirmwareVersion,
};
inline constexpr std::size_t kReplyKeyCount = 10;

enum class LineKind : std::uint8_t { Other, Done, Error, Key };

struct ClassifiedLine {
    LineKind kind = LineKind::Other;
    ReplyKey key = ReplyKey::MacAddress; // for LineKind::Key
    std::string_view value;              // for LineKind::Key
};

// One line without its line end: exactly "Done.", beginning with "Error!", a known key (exact,
// case-sensitive) with exactly one " = " in the line, or anything else.
ClassifiedLine classifyLine(std::string_view line);

// Splits an address value at each single space; exactly three parts (empty ones counted) fill
// the triple, anything else leaves it as it was and returns false.
bool splitAddressTriple(std::string_view value, RawAddressTriple& triple);

// Stores one key's value into the record as the protocol says ("network mode" is 1 only for
// exactly "r"); returns false when the value left the record unchanged (a bad address value).
bool storeValue(RawDeviceInfo& record, ReplyKey key, std::string_view value);

class ReplyParser {
public:
    class Handler {
    public:
        virtual ~Handler() = default;
        virtual void onDoneLine() = 0;
        virtual void onErrorLine() = 0;
    };

    // Longest unfinished line that is read tentatively; longer ones are read once complete.
    static constexpr std::size_t kDefaultTentativeLimit = 4096;

    explicit ReplyParser(std::size_t tentativeLimit = kDefaultTentativeLimit);

    // Bytes received from the unit.
    void append(std::string_view bytes);

    // A command has been sent: the record and everything received are dropped.
    void reset();

    // Reads what has arrived since the last call. Handler calls may reset the reader; lines
    // that followed in the same arrival are then stored into the fresh record. Bytes appended
    // from inside a handler call are read before parse returns. Returns true when a line with
    // a known key is among the lines received since the last command (the record may have
    // changed and should be shown). A call made from inside a handler call returns false at
    // once; the outer call reads what was appended.
    bool parse(Handler& handler);

    const RawDeviceInfo& record() const { return m_record; }

    // Bytes kept: the unfinished last line (plus what has not been parsed yet).
    std::size_t keptBytes() const { return m_buffer.size(); }

private:
    bool readLine(std::string_view line, bool detached, bool& updated, Handler& handler);

    std::size_t m_tentativeLimit;
    std::string m_buffer;      // the unfinished last line and the bytes not parsed yet
    std::size_t m_scanned = 0; // leading bytes of m_buffer known to hold no line feed
    RawDeviceInfo m_record;
    RawDeviceInfo m_committed; // values stored by complete lines since the last command
    std::bitset<kReplyKeyCount> m_committedKeys;
    bool m_keyLineSeen = false;                // a complete line since the last command had a known key
    bool m_tailReacted = false;                // the unfinished line already caused its "Done."/"Error!" call
    bool m_tailStored = false;                 // the unfinished line stored a value tentatively...
    ReplyKey m_tailKey = ReplyKey::MacAddress; // ...under this key
    std::uint64_t m_generation = 0;            // counts resets
    bool m_parsing = false;
};

} // namespace tollvik
