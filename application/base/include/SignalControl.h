// Turns a set of signals into calls on a thread of its own: the signals are blocked in every
// thread and read from a signalfd, so no work ever runs inside a signal handler.
// blockSignals() must run on the main thread before any other thread is created, so that every
// thread inherits the mask. start()/stop(): the main thread; the callback runs on the thread.
#pragma once

#include <signal.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <thread>

class SignalControl {
public:
    // The set of the given signal numbers.
    static sigset_t makeSet(std::initializer_list<int> signals);
    // Blocks the signals of set in the calling thread; false when that fails.
    static bool blockSignals(const sigset_t& set);

    SignalControl() = default;
    ~SignalControl();  // stops the thread if still running
    SignalControl(const SignalControl&) = delete;
    SignalControl& operator=(const SignalControl&) = delete;

    // Starts the thread, named name, reading the signals of set (blocked beforehand);
    // onSignal runs on it with the signal number, one signal at a time. false when the
    // descriptors or the thread cannot be created.
    bool start(const sigset_t& set, const char* name, std::function<void(int)> onSignal);
    // Ends the thread and waits for it; a call in progress completes first.
    void stop();

private:
    void run();

    std::function<void(int)> m_onSignal;  // fixed before the thread starts
    std::string m_strName;                // fixed before the thread starts
    int m_nSignalFd = -1;
    int m_nWakeFd = -1;  // eventfd: stop() writes it to end the thread
    std::thread m_thread;
};
