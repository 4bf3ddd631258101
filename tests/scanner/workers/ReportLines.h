// The reports of a worker's delegate as lines ("uploaded 10.77.0.10 0", "finished 0", ...),
// in order of arrival, taken from any thread; the test thread waits for one or reads them.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace workertest {

class ReportLines {
public:
    virtual ~ReportLines() = default;

    void add(std::string line)
    {
        std::lock_guard lock(m_mutex);
        noted(line);
        m_lines.push_back(std::move(line));
        m_cv.notify_all();
    }
    // True once a line starts with `prefix`; false when `limit` (a hang guard) ran out.
    bool waitFor(std::string const& prefix, std::chrono::milliseconds limit = std::chrono::seconds(60))
    {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, limit, [&] {
            return std::any_of(m_lines.begin(), m_lines.end(),
                               [&](std::string const& l) { return l.rfind(prefix, 0) == 0; });
        });
    }
    bool has(std::string const& line)
    {
        std::lock_guard lock(m_mutex);
        return std::find(m_lines.begin(), m_lines.end(), line) != m_lines.end();
    }
    std::vector<std::string> lines()
    {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }
    // Every line, for a failure's message.
    std::string all()
    {
        std::string out;
        for (auto const& l : lines())
            out += l + "; ";
        return out;
    }

protected:
    // Sees each line before it is added, with m_mutex held.
    virtual void noted(std::string const&) {}

    std::mutex m_mutex;
    std::condition_variable m_cv;

private:
    std::vector<std::string> m_lines;
};

} // namespace workertest
