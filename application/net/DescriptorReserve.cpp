#include "DescriptorReserve.h"

#include <fcntl.h>
#include <unistd.h>

DescriptorReserve::DescriptorReserve(u32 spares)
    : m_fds{-1, -1, -1, -1}, m_nSize(spares > MAX_SPARES ? MAX_SPARES : spares), m_nHeld(0) {}

DescriptorReserve::~DescriptorReserve() {
    while (release()) {
    }
}

u32 DescriptorReserve::refill() {
    while (m_nHeld < m_nSize) {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) break;  // still at the limit: tried again later
        m_fds[m_nHeld++] = fd;
    }
    return m_nHeld;
}

bool DescriptorReserve::release() {
    if (m_nHeld == 0) return false;
    ::close(m_fds[--m_nHeld]);
    m_fds[m_nHeld] = -1;
    return true;
}
