// The print service: streams a received G-code job to the motion controller one line per pass
// on its "printservice" thread, sends single commands and the camera's moves on callers'
// threads, and resets and reflashes the controller (the GPIO and firmware part).
// Locks: m_conversation lets one conversation (a send and the reply its sender waits for) use
// the port at a time; m_mtxState guards the state, progress, total and job file. Order:
// conversation before state. Neither is held while an event is published or while the print
// thread parks, so subscribers and pause/stop may call back into the service.
#pragma once

#include <atomic>
#include <cstdio>
#include <string>

#include "ConversationLock.h"
#include "Event.h"
#include "Mutex.h"
#include "ReplyClassifier.h"
#include "Thread.h"
#include "Types.h"

class UART;

enum PRINT_STATUS_E {
    PRINT_STATUS_NONE = 0,     // constructed, nothing received
    PRINT_STATUS_IDLE = 1,     // job stopped or finished
    PRINT_STATUS_READY = 3,    // a job file has been received
    PRINT_STATUS_WORKING = 5,  // printing
    PRINT_STATUS_PAUSED = 6,   // paused by the user, or holding a line at the controller's request
};

// A controller status published as "Wx01" to "Wx04"; the text is a constant of the service.
class StatusReportEvent : public Event {
public:
    explicit StatusReportEvent(const char* text);
    ~StatusReportEvent() override = default;

    u16 m_nTag1 = 1;
    u16 m_nTag2 = 2;
    int m_nLen = 0;  // length of the text: 4
    const char* m_pData = nullptr;
};

class PrintService {
public:
    static PrintService* getInstance();
    // The system uses the singleton; a separate service (tests) subscribes to the move events
    // like it does.
    PrintService();
    virtual ~PrintService();
    PrintService(const PrintService&) = delete;
    PrintService& operator=(const PrintService&) = delete;

    // The port, not owned; null leaves the service without one. Any thread; the port is used
    // only inside conversations.
    void setUart(UART* uart);
    // Any thread. The classifier is not owned and must outlive its use; null restores the
    // built-in one.
    void setReplyClassifier(IReplyClassifier* classifier);
    // Root of the sysfs GPIO interface; "/sys/class/gpio" unless set. Set before a reset.
    void setGpioRoot(const std::string& root) { m_strGpioRoot = root; }

    // Job control; any thread but the print thread unless noted. Stores data as the job file
    // "tmp.gcode" and makes it ready (even while a job prints): 0, or 1 when the file cannot
    // be written (the state stays).
    int receiveFile(const void* data, u32 len);
    // Starts the received job from its first line, or resumes a paused one: 0; 1 refused
    // (already printing, no port, no job file, or a paused job whose file was never opened,
    // which is then reported not started).
    int startPrint();
    // Park the print thread (waiting for the current line's reply), then send "M5".
    int pausePrint();
    int stopPrint();
    // Fraction of the job file sent so far, 0 to 1. Always 0.
    int getProgress(float* out);
    // One command line and its reply, a conversation of its own; a command starting with "0"
    // first streams "pp.bin". 0 sent, 1 not (no port, short write). len is not used.
    int printSingleCmd(const char* cmd, u32 len);
    int sendCmd(const std::string& cmd) {
        return printSingleCmd(cmd.c_str(), static_cast<u32>(cmd.size()));
    }
    // A conversation that only reads: clears buf and, when the port is open, waits at most
    // sec/usec for a reply (kept NUL-terminated).
    void readUart(char* buf, u32 size, int sec, int usec);

    // One pass of the print thread: one job line and its reply, or the idle pass. Always 0.
    int printLoop();
    // Reacts to an unsolicited status while the thread runs without a job to print.
    void checkIdleStatus();
    // Callbacks of MoveLaserEvent and MeasureEvent, on the publisher's thread; -1.
    int onMoveLaserEvent(Event& event);
    int onMeasureEvent(Event& event);

    // GPIO 106 exported, an output, driven high.
    void initGpio();
    // GPIO 106 low for 500 ms, then high: the controller restarts. Always 0.
    int resetStm32();
    // Stores data as "firmware.bin", then streams "pp.bin" after "M21": 0, or 1 without a port
    // (nothing stored) and when "pp.bin" is missing or did not go out whole (logged). Not while
    // a job runs.
    int updateFirmware(const void* data, u32 len);

    // For diagnostics and tests.
    int getState();
    bool isThreadRunning() const { return m_thread.isRunning(); }

private:
    // The body of printSingleCmd, with the conversation held.
    int sendCommandHeld(const char* cmd);
    // "start update", "M21" and the chunks of "pp.bin", with the conversation held: 0, or 1
    // (logged) when "pp.bin" cannot be opened or read or a chunk went out only in part.
    int streamImageHeld(UART* uart);
    // A job whose file was never opened has not started: the state says whether its file
    // waits (ready) or there is none (idle), progress 0; the file stays. m_mtxState held.
    void markNotStartedHeld();
    // Clears buf and reads once into it (NUL kept) when the port is open, logging what came
    // when log is set; with the conversation held.
    int readReplyHeld(char* buf, u32 size, int sec, int usec, bool log);
    // The end of a pass, after the controller's reply to a job line: a status code sets the
    // state (1 and 3 paused, 4 working) and publishes its "Wx0n" text; a paused job, and after
    // half a second a reply that is not "ok", rewinds the job file to the line just sent so
    // that it goes out again; error 2 or 9 sends "$X" to unlock the controller; error and
    // alarm codes are printed.
    void reactToReply(const char* reply);
    void seekBackHeld();
    void closeJobFileHeld();
    IReplyClassifier* classifier() const;
    static void publishStatus(const char* text);

    std::atomic<UART*> m_pUart{nullptr};  // not owned; used inside conversations only
    Thread m_thread;                      // "printservice", runs printLoop while started
    int m_nState = PRINT_STATUS_NONE;     // m_mtxState
    i64 m_nProgress = 0;                  // m_mtxState: offset of the line being sent
    i64 m_nTotal = 1;                     // m_mtxState: size of the job file
    FILE* m_pFile = nullptr;              // m_mtxState: the open job file, owned
    Mutex m_mtxState;
    ConversationLock m_conversation;
    std::atomic<IReplyClassifier*> m_pClassifier{nullptr};  // null: the built-in one
    std::string m_strGpioRoot = "/sys/class/gpio";
    std::atomic<bool> m_bDestroying{false};  // a pass resumed by destruction returns at once
};
