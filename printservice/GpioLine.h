// One GPIO line driven through the sysfs interface under a root directory (on the board
// "/sys/class/gpio"). Any thread; no state but the paths, no locks. The write results are
// returned; callers that follow the board's reset sequence ignore them.
#pragma once

#include <string>

#include "Types.h"

class GpioLine {
public:
    GpioLine(const std::string& root, u32 number);

    // Writes the number ("%u") to <root>/export.
    bool exportLine() const;
    // Writes "out" to <root>/gpio<N>/direction.
    bool setOutput() const;
    // A write-only descriptor of <root>/gpio<N>/value, or -1.
    int openValue() const;
    // Writes "1" or "0" with its terminating NUL (2 bytes) at the start of the value file.
    static bool writeValue(int fd, bool high);

    std::string valuePath() const { return m_strDir + "/value"; }

private:
    std::string m_strRoot;
    std::string m_strDir;  // <root>/gpio<N>
    u32 m_nNumber;
};
