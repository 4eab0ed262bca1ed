// How the print thread reads a controller reply: whether it acknowledges the line, and its
// error, alarm and status codes. One replaceable piece: the service holds one classifier and
// calls it on the print thread (and on a caller's thread for the idle pass); implementations
// keep no shared state or guard it themselves.
#pragma once

class IReplyClassifier {
public:
    virtual ~IReplyClassifier() = default;
    // The reply text is NUL-terminated and may be empty (no reply within the time-out).
    virtual bool isReplyOk(const char* reply) = 0;
    // Each 0 or less when the reply carries no such code.
    virtual int getErrorCode(const char* reply) = 0;
    virtual int getAlarmCode(const char* reply) = 0;
    virtual int getStatusCode(const char* reply) = 0;
};

// The classifier built into the system: every reply, an empty one included, acknowledges its
// line and carries no code, so a job advances one line per reply or per reply time-out.
class AcceptAllReplies : public IReplyClassifier {
public:
    bool isReplyOk(const char*) override { return true; }
    int getErrorCode(const char*) override { return 0; }
    int getAlarmCode(const char*) override { return 0; }
    int getStatusCode(const char*) override { return 0; }
};
