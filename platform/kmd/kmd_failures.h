// Failures a test has armed for the emulated kernel's commands.
#ifndef PLATFORM_KMD_KMD_FAILURES_H
#define PLATFORM_KMD_KMD_FAILURES_H

#include <map>

namespace Kmd {

// Each armed command fails with its error the given number of times, or
// for ever when the count is negative. Callers hold their model's lock.
template <typename Command>
class FailureTable {
public:
    // A count of 0 disarms the command.
    void Arm(Command command, int times, int err)
    {
        if (times == 0) {
            m_armed.erase(command);
        } else {
            m_armed[command] = Failure{times, err};
        }
    }

    // True when this call of the command must fail; err then holds its error.
    bool Take(Command command, int& err)
    {
        auto failure = m_armed.find(command);
        if (failure == m_armed.end() || failure->second.times == 0) {
            return false;
        }
        err = failure->second.err;
        if (failure->second.times > 0 && --failure->second.times == 0) {
            m_armed.erase(failure);
        }
        return true;
    }

    void Clear() { m_armed.clear(); }

private:
    struct Failure {
        int times = 0;
        int err = 0;
    };
    std::map<Command, Failure> m_armed;
};

}  // namespace Kmd

#endif
