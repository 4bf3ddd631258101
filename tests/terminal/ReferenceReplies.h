#pragma once
// The straightforward reading of the unit's replies, kept as the yardstick for the
// incremental reader: every arrival re-reads everything received since the last command.
// Reactions to "Done." and "Error!" are taken at once (the command is sent and the buffer and
// the record are emptied), and the rest of the arrival is read into the fresh record.

#include <string>
#include <string_view>
#include <vector>

#include "ReplyParser.h"

namespace tollvik::reference {

enum class Reaction { Done, Error };

class FullReread {
public:
    // Returns true when a line with a known key is among the lines read.
    bool arrive(std::string_view bytes)
    {
        m_buffer.append(bytes);
        std::string copy;
        copy.reserve(m_buffer.size());
        for (std::size_t i = 0; i < m_buffer.size(); ++i) {
            if (m_buffer[i] == '\r' && i + 1 < m_buffer.size() && m_buffer[i + 1] == '\n')
                continue; // "\r\n" -> "\n"
            copy.push_back(m_buffer[i]);
        }
        bool updated = false;
        std::size_t pos = 0;
        for (;;) {
            const std::size_t feed = copy.find('\n', pos);
            const std::string_view line =
                std::string_view(copy).substr(pos, feed == std::string::npos ? std::string::npos : feed - pos);
            const ClassifiedLine c = classifyLine(line);
            if (c.kind == LineKind::Done) {
                reactions.push_back(Reaction::Done);
                reset();
            } else if (c.kind == LineKind::Error) {
                reactions.push_back(Reaction::Error);
                reset();
            } else if (c.kind == LineKind::Key) {
                storeValue(record, c.key, c.value);
                updated = true;
            }
            if (feed == std::string::npos)
                break;
            pos = feed + 1;
        }
        return updated;
    }

    void reset()
    {
        m_buffer.clear();
        record = RawDeviceInfo{};
    }

    RawDeviceInfo record;
    std::vector<Reaction> reactions;

private:
    std::string m_buffer;
};

// Drives a ReplyParser the same way (every reaction sends a command at once).
class Incremental : private ReplyParser::Handler {
public:
    explicit Incremental(std::size_t tentativeLimit = ReplyParser::kDefaultTentativeLimit)
        : parser(tentativeLimit)
    {}

    bool arrive(std::string_view bytes)
    {
        parser.append(bytes);
        return parser.parse(*this);
    }

    ReplyParser parser;
    std::vector<Reaction> reactions;

private:
    void onDoneLine() override
    {
        reactions.push_back(Reaction::Done);
        parser.reset();
    }
    void onErrorLine() override
    {
        reactions.push_back(Reaction::Error);
        parser.reset();
    }
};

} // namespace tollvik::reference
