// The lines the drivers echo to standard error while a LogLines lives, and
// how many of them a module logged at a level with a given message.
#ifndef UMD_UTILS_TESTSUPPORT_LOG_LINES_H
#define UMD_UTILS_TESTSUPPORT_LOG_LINES_H

#include <string>

namespace TestSupport {

class LogLines {
public:
    LogLines();
    ~LogLines();
    LogLines(const LogLines&) = delete;
    LogLines& operator=(const LogLines&) = delete;

    // Lines that name the module (as it appears in the line: "CORE",
    // "<UTILS>") and the level ("ERROR", "WARNING") and end with exactly the
    // message.  Stops the capture.
    int Count(const char* module, const char* level, const std::string& message);

    // Everything captured.  Stops the capture.
    const std::string& Text();

private:
    void Stop();

    bool m_stopped = false;
    std::string m_text;
};

}  // namespace TestSupport

#endif
