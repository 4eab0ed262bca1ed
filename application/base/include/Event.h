// Base of every event, and the two events of the application core.
// Events are plain values built on the publisher's stack; subscribers copy what they keep.
#pragma once

class Event {
public:
    virtual ~Event() = default;
};

// Asks the process to leave its system loop.
class SystemNeedQuitEvent : public Event {};

// A console line of at least two words. Points into the console's word storage.
class DebugCmdEvent : public Event {
public:
    DebugCmdEvent(int* argc, char** argv) : m_pArgc(argc), m_pArgv(argv) {}

    int* m_pArgc;
    char** m_pArgv;
};
