// An X server of the test's own: Xvfb started on a free display number
// (it names the number itself through -displayfd) and stopped by its pid.
// Tests skip, naming the Debian package, when Xvfb is not installed.
#ifndef UMD_UTILS_TESTSUPPORT_XVFB_SERVER_H
#define UMD_UTILS_TESTSUPPORT_XVFB_SERVER_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace TestSupport {

class XvfbServer {
public:
    XvfbServer() = default;
    ~XvfbServer() { Stop(); }
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    // The binary tests run, or empty when it is not installed.
    static std::string Binary();
    static constexpr const char* kPackage = "xvfb";

    // Starts the server with these arguments besides the display ones
    // ("-screen 0 320x240x24", "-extension MIT-SHM") and waits, up to a
    // bound, until it accepts clients.  False, with the reason in Error(),
    // when it does not.
    bool Start(const std::vector<std::string>& arguments);
    void Stop();

    // ":<n>" once started.
    const std::string& Display() const { return m_display; }
    const std::string& Error() const { return m_error; }

private:
    pid_t m_pid = -1;
    std::string m_display;
    std::string m_error;
};

// Runs a program with these arguments and environment entries, waits up to
// boundSeconds for it to end (it is killed after that) and returns its
// exit status, -1 when it did not exit by itself; its output is kept in
// output (the last 8000 characters).
int RunProgram(const std::string& program, const std::vector<std::string>& arguments,
               const std::vector<std::string>& environment, int boundSeconds, std::string& output);

}  // namespace TestSupport

#endif
