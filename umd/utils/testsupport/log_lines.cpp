/*
 * Captures standard error from construction until the first query or destruction, then searches
 * the saved text line by line.
 */
#include "umd/utils/testsupport/log_lines.h"

#include <gtest/gtest.h>

namespace TestSupport {

LogLines::LogLines()
{
    testing::internal::CaptureStderr();
}

LogLines::~LogLines()
{
    Stop();
}

int LogLines::Count(const char* module, const char* level, const std::string& message)
{
    Stop();
    int n = 0;
    size_t start = 0;
    while (start < m_text.size()) {
        size_t end = m_text.find('\n', start);
        // A last line without a newline still counts.
        if (end == std::string::npos) {
            end = m_text.size();
        }
        const std::string line = m_text.substr(start, end - start);
        if (line.find(level) != std::string::npos && line.find(module) != std::string::npos &&
            line.size() >= message.size() &&
            line.compare(line.size() - message.size(), message.size(), message) == 0) {
            ++n;
        }
        start = end + 1;
    }
    return n;
}

const std::string& LogLines::Text()
{
    Stop();
    return m_text;
}

void LogLines::Stop()
{
    // The captured text can be fetched only once per capture, so the flag lets Count, Text and the
    // destructor follow in any order.
    if (!m_stopped) {
        m_stopped = true;
        m_text = testing::internal::GetCapturedStderr();
    }
}

}  // namespace TestSupport
