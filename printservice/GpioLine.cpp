/*
 * Drives a GPIO line by writing short strings to sysfs files. The export must come first, because
 * it makes the kernel create the directory that the direction and value files are opened in.
 */
#include "GpioLine.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

bool writeFile(const std::string& path, const char* data, size_t len) {
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // A short write counts as failure and is not retried.
    const bool ok = write(fd, data, len) == static_cast<ssize_t>(len);
    close(fd);
    return ok;
}

}  // namespace

GpioLine::GpioLine(const std::string& root, u32 number)
    : m_strRoot(root), m_strDir(root + "/gpio" + std::to_string(number)), m_nNumber(number) {}

bool GpioLine::exportLine() const {
    // The largest u32, 4294967295, needs 11 bytes with its NUL.
    char num[16];
    int n = snprintf(num, sizeof(num), "%u", m_nNumber);
    return writeFile(m_strRoot + "/export", num, static_cast<size_t>(n));
}

bool GpioLine::setOutput() const {
    return writeFile(m_strDir + "/direction", "out", 3);
}

int GpioLine::openValue() const {
    return open(valuePath().c_str(), O_WRONLY | O_CLOEXEC);
}

bool GpioLine::writeValue(int fd, bool high) {
    // Lets a caller pass on a failed openValue unchecked.
    if (fd < 0) return false;
    // At offset 0: sysfs takes each write whole, and a plain file then reads like the line.
    return pwrite(fd, high ? "1" : "0", 2, 0) == 2;
}
