/*
 * Turns signals into callback calls on one dedicated thread. The set from makeSet has to be
 * blocked with blockSignals before start, and before other threads are created, since they inherit
 * the mask. start opens a signalfd and an eventfd and launches run, which polls both and passes
 * each signal number to the callback. stop writes the eventfd, joins the thread and closes both
 * descriptors.
 */
#include "SignalControl.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

sigset_t SignalControl::makeSet(std::initializer_list<int> signals) {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : signals) sigaddset(&set, sig);
    return set;
}

bool SignalControl::blockSignals(const sigset_t& set) {
    return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}

SignalControl::~SignalControl() {
    stop();
}

bool SignalControl::start(const sigset_t& set, const char* name,
                          std::function<void(int)> onSignal) {
    if (m_thread.joinable()) return false;
    m_nSignalFd = signalfd(-1, &set, SFD_CLOEXEC);
    m_nWakeFd = eventfd(0, EFD_CLOEXEC);
    if (m_nSignalFd < 0 || m_nWakeFd < 0) {
        // No thread is running yet, so this only closes whichever descriptor did open.
        stop();
        return false;
    }
    m_onSignal = std::move(onSignal);
    m_strName = name;
    try {
        m_thread = std::thread(&SignalControl::run, this);
    } catch (...) {
        stop();
        return false;
    }
    return true;
}

void SignalControl::stop() {
    if (m_thread.joinable()) {
        const uint64_t one = 1;
        ssize_t n = write(m_nWakeFd, &one, sizeof(one));
        (void)n;
        // Joined before the closes below, so run cannot poll a descriptor that is already closed.
        m_thread.join();
    }
    if (m_nSignalFd >= 0) close(m_nSignalFd);
    if (m_nWakeFd >= 0) close(m_nWakeFd);
    m_nSignalFd = -1;
    m_nWakeFd = -1;
}

void SignalControl::run() {
    prctl(PR_SET_NAME, m_strName.c_str(), 0, 0, 0);
    for (;;) {
        struct pollfd fds[2] = {{m_nSignalFd, POLLIN, 0}, {m_nWakeFd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Tested before the signal descriptor, so a stop wins over a signal pending at the same
        // moment.
        if (fds[1].revents != 0) return;
        if ((fds[0].revents & POLLIN) == 0) continue;
        struct signalfd_siginfo info;
        if (read(m_nSignalFd, &info, sizeof(info)) != static_cast<ssize_t>(sizeof(info))) {
            continue;
        }
        m_onSignal(static_cast<int>(info.ssi_signo));
    }
}
