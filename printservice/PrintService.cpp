#define LOG_TAG "PrintService"

#include "PrintService.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <vector>

#include "EventBus.h"
#include "File.h"
#include "Log.h"
#include "ProcessEvents.h"
#include "Time.h"
#include "UART.h"

namespace {

const char* const kJobFile = "tmp.gcode";
// A received job is written here and renamed over the job file, so that a job still printing
// keeps reading its own file until the new one is made ready.
const char* const kJobFilePart = "tmp.gcode.part";

const int kLineReplySec = 10;  // reply wait of a job line and of the idle pass
const int kMoveReplySec = 20;  // second reply wait of a move
const u32 kReplySize = 64;
const u32 kLineSize = 256;  // a job line goes out in pieces of at most 255 characters

bool isPrinting(int state) {
    return state == PRINT_STATUS_WORKING || state == PRINT_STATUS_PAUSED;
}

// printf into a string of whatever length the values need.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list copy;
    va_copy(copy, ap);
    int n = vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) vsnprintf(&out[0], out.size() + 1, fmt, ap);
    va_end(ap);
    return out;
}

AcceptAllReplies s_acceptAll;

}  // namespace

StatusReportEvent::StatusReportEvent(const char* text)
    : m_nLen(static_cast<int>(strlen(text))), m_pData(text) {}

PrintService* PrintService::getInstance() {
    static PrintService s_service;
    return &s_service;
}

PrintService::PrintService() : m_thread(&PrintService::printLoop, this, "printservice") {
    EventBus<MoveLaserEvent>::getInstance()->subscribe(this, &PrintService::onMoveLaserEvent);
    EventBus<MeasureEvent>::getInstance()->subscribe(this, &PrintService::onMeasureEvent);
}

PrintService::~PrintService() {
    m_bDestroying.store(true);
    m_thread.stop();
    {
        ScopedHold<Mutex> hold(m_mtxState);
        closeJobFileHeld();
    }
    EventBus<MeasureEvent>::getInstance()->unsubscribe(this, &PrintService::onMeasureEvent);
    EventBus<MoveLaserEvent>::getInstance()->unsubscribe(this, &PrintService::onMoveLaserEvent);
    // Ends the thread while the members it uses still exist; a pass parked inside itself is
    // released and returns at once.
    m_thread.destory();
}

void PrintService::setUart(UART* uart) {
    m_pUart.store(uart);
}

void PrintService::setReplyClassifier(IReplyClassifier* classifier) {
    m_pClassifier.store(classifier);
}

IReplyClassifier* PrintService::classifier() const {
    IReplyClassifier* c = m_pClassifier.load();
    return c != nullptr ? c : &s_acceptAll;
}

int PrintService::getState() {
    ScopedHold<Mutex> hold(m_mtxState);
    return m_nState;
}

void PrintService::closeJobFileHeld() {
    if (m_pFile != nullptr) {
        fclose(m_pFile);
        m_pFile = nullptr;
    }
}

void PrintService::markNotStartedHeld() {
    m_nState = File::access(kJobFile, F_OK) == 0 ? PRINT_STATUS_READY : PRINT_STATUS_IDLE;
    m_nProgress = 0;
}

void PrintService::publishStatus(const char* text) {
    StatusReportEvent event(text);
    EventBus<StatusReportEvent>::getInstance()->publish(event);
}

int PrintService::receiveFile(const void* data, u32 len) {
    FILE* f = fopen(kJobFilePart, "wbe");
    if (f == nullptr) {
        LOGE("cannot create the job file: %s\n", strerror(errno));
        return 1;
    }
    bool ok = len == 0 || fwrite(data, 1, len, f) == len;
    ok = (fclose(f) == 0) && ok;
    if (!ok) {
        LOGE("cannot write the job file: %s\n", strerror(errno));
        remove(kJobFilePart);
        return 1;
    }
    printf("receive file successed!\n");
    Time::sleep(Time(0, 500000));
    ScopedHold<Mutex> hold(m_mtxState);
    if (rename(kJobFilePart, kJobFile) != 0) {
        LOGE("cannot create the job file: %s\n", strerror(errno));
        remove(kJobFilePart);
        return 1;
    }
    m_nTotal = File::fileSize(kJobFile);
    m_nState = PRINT_STATUS_READY;
    return 0;
}

int PrintService::startPrint() {
    ScopedHold<Mutex> hold(m_mtxState);
    if (m_nState == PRINT_STATUS_WORKING) {
        printf("printer is working \n");
        return 1;
    }
    if (m_nState == PRINT_STATUS_PAUSED) {
        if (m_pFile == nullptr) {
            // Paused before its file was ever opened (the start was refused): nothing to
            // resume, and the job has not started.
            markNotStartedHeld();
            LOGD("no job was opened to resume\n");
            return 1;
        }
        m_thread.start();
        m_nState = PRINT_STATUS_WORKING;
        return 0;
    }
    printf("start working!\n");
    m_nState = PRINT_STATUS_WORKING;
    if (m_pUart.load() == nullptr) return 1;
    closeJobFileHeld();  // the file of a job that a newer one replaced
    m_pFile = fopen(kJobFile, "re");
    if (m_pFile == nullptr) {
        printf("open gcode failed!\n");
        return 1;
    }
    m_nTotal = File::fileSize(kJobFile);
    m_nProgress = 0;
    m_thread.start();
    return 0;
}

int PrintService::pausePrint() {
    m_thread.stop();  // from the print thread itself (idle pass) this parks until a start
    if (m_bDestroying.load()) return 0;
    sendCmd("M5");
    ScopedHold<Mutex> hold(m_mtxState);
    m_nState = PRINT_STATUS_PAUSED;
    return 0;
}

int PrintService::stopPrint() {
    m_thread.stop();
    if (m_bDestroying.load()) return 0;
    {
        ScopedHold<Mutex> hold(m_mtxState);
        m_nState = PRINT_STATUS_IDLE;
        m_nProgress = 0;
    }
    sendCmd("M5");
    ScopedHold<Mutex> hold(m_mtxState);
    closeJobFileHeld();
    return 0;
}

int PrintService::getProgress(float* out) {
    float progress;
    {
        ScopedHold<Mutex> hold(m_mtxState);
        // An empty job file has nothing to send: no progress rather than a division by zero.
        progress =
            m_nTotal > 0 ? static_cast<float>(m_nProgress) / static_cast<float>(m_nTotal) : 0.0f;
    }
    *out = progress;
    printf("persent %f\n", progress);
    return 0;
}

int PrintService::printSingleCmd(const char* cmd, u32 /*len*/) {
    if (m_pUart.load() == nullptr) return 1;
    ScopedHold<ConversationLock> conv(m_conversation);
    return sendCommandHeld(cmd);
}

int PrintService::sendCommandHeld(const char* cmd) {
    UART* uart = m_pUart.load();
    if (uart == nullptr) return 1;
    if (cmd[0] == '0') streamImageHeld(uart);  // a failed transfer is logged; the command goes on
    const std::string line = std::string(cmd) + "\n";
    printf("%s\n", line.c_str());
    printf("send length:%u\n", static_cast<unsigned>(line.size()));
    const int sent = uart->send(line.data(), static_cast<u32>(line.size()), false);
    if (sent < static_cast<int>(line.size())) return 1;
    char reply[kReplySize];
    memset(reply, 0, sizeof(reply));
    if (uart->recv(reply, sizeof(reply) - 1, Time(2, 0)) >= 1) LOGD("recv: %s\n", reply);
    return 0;
}

void PrintService::readUart(char* buf, u32 size, int sec, int usec) {
    ScopedHold<ConversationLock> conv(m_conversation);
    readReplyHeld(buf, size, sec, usec, true);
}

int PrintService::readReplyHeld(char* buf, u32 size, int sec, int usec, bool log) {
    if (size == 0) return 0;
    memset(buf, 0, size);
    UART* uart = m_pUart.load();
    if (uart == nullptr || !uart->isOpen()) return 0;
    // One byte stays free so that the reply is always a NUL-terminated text.
    const int n = uart->recv(buf, size - 1, Time(sec, usec));
    if (log && n >= 1) LOGD("recv: %s\n", buf);
    return n;
}

int PrintService::printLoop() {
    char line[kLineSize];
    memset(line, 0, sizeof(line));
    bool finished = false;
    {
        ScopedHold<Mutex> hold(m_mtxState);
        if (!isPrinting(m_nState)) {
            hold.release();
            checkIdleStatus();
            return 0;
        }
        if (m_pFile == nullptr) {
            // Printing without an open job file (its start never opened one): the job has not
            // started, so it is neither reported finished nor deleted.
            markNotStartedHeld();
            hold.release();
            m_thread.stop();  // parks here; a later start opens the job from its first line
            return 0;
        }
        m_nProgress = ftello(m_pFile);
        if (fgets(line, sizeof(line), m_pFile) == nullptr) {
            memset(line, 0, sizeof(line));
            finished = true;
        }
        if (finished) {
            // Under the lock, so that a job received meanwhile is neither reset nor deleted.
            closeJobFileHeld();
            m_nState = PRINT_STATUS_IDLE;
            remove(kJobFile);
        }
    }
    if (finished) {
        printf("print job finish!\n");
        m_thread.stop();  // parks here; the pass goes on after the next start
        if (m_bDestroying.load()) return 0;
    }

    const std::string out = std::string(line) + "\n";
    printf("send out:%s", out.c_str());
    char reply[kReplySize];
    {
        ScopedHold<ConversationLock> conv(m_conversation);
        UART* uart = m_pUart.load();
        const int sent =
            uart != nullptr ? uart->send(out.data(), static_cast<u32>(out.size()), false) : -1;
        if (sent < static_cast<int>(out.size())) {
            LOGD("send: %s total bytes:%d, but send %d bytes\n", out.c_str(),
                 static_cast<int>(out.size()), sent);
            printf("send failed!\n");
            conv.release();
            m_thread.stop();  // parks here, as at the end of a job
            if (m_bDestroying.load()) return 0;
            conv.acquire();
        }
        readReplyHeld(reply, sizeof(reply), kLineReplySec, 0, true);
    }
    reactToReply(reply);
    return 0;
}

void PrintService::seekBackHeld() {
    if (m_pFile != nullptr) fseeko(m_pFile, static_cast<off_t>(m_nProgress), SEEK_SET);
}

void PrintService::reactToReply(const char* reply) {
    IReplyClassifier* c = classifier();
    const int error = c->getErrorCode(reply);
    const int alarm = c->getAlarmCode(reply);
    const int status = c->getStatusCode(reply);

    if (status > 0) {
        const char* text = nullptr;
        {
            ScopedHold<Mutex> hold(m_mtxState);
            switch (status) {
                case 1:
                    m_nState = PRINT_STATUS_PAUSED;
                    text = "Wx01";
                    break;
                case 2:
                    text = "Wx02";
                    break;
                case 3:
                    m_nState = PRINT_STATUS_PAUSED;
                    text = "Wx03";
                    break;
                case 4:
                    m_nState = PRINT_STATUS_WORKING;
                    text = "Wx04";
                    break;
                default:
                    break;
            }
        }
        if (text != nullptr) publishStatus(text);
        printf("get status code:%d \n", status);
    }
    {
        // Held by the controller: the same line goes out again in the next pass.
        ScopedHold<Mutex> hold(m_mtxState);
        if (m_nState == PRINT_STATUS_PAUSED) seekBackHeld();
    }
    if (!c->isReplyOk(reply)) {
        Time::sleep(Time(0, 500000));
        ScopedHold<Mutex> hold(m_mtxState);
        seekBackHeld();
    }
    if (error > 0) {
        printf("get error code:%d \n", error);
        if (error == 2 || error == 9) sendCmd("$X");
    }
    if (alarm > 0) printf("get alarm code:%d \n", alarm);
}

void PrintService::checkIdleStatus() {
    char reply[kReplySize];
    readUart(reply, sizeof(reply), kLineReplySec, 0);
    const int status = classifier()->getStatusCode(reply);
    if (status <= 0) return;
    switch (status) {
        case 1:
            publishStatus("Wx01");
            break;
        case 2:
            publishStatus("Wx02");
            break;
        case 4:
            pausePrint();
            if (m_bDestroying.load()) return;
            publishStatus("Wx04");
            break;
        case 3:
            if (getState() != PRINT_STATUS_READY) {
                std::vector<i32> list;
                int arg1 = 0;
                int arg2 = 0;
                IdlePrintEvent idle(&list, &arg1, &arg2);
                EventBus<IdlePrintEvent>::getInstance()->publish(idle);
                publishStatus("Wx03");
            } else {
                sendCmd("~");
                if (File::access(kJobFile, F_OK) == 0) {
                    publishStatus("Wx03");
                    startPrint();
                }
            }
            break;
        default:
            break;
    }
    printf("get status code:%d \n", status);
}

int PrintService::onMoveLaserEvent(Event& event) {
    const MoveLaserEvent& move = static_cast<const MoveLaserEvent&>(event);
    {
        // Homing, the move and both replies are one conversation: no job line comes between.
        ScopedHold<ConversationLock> conv(m_conversation);
        char reply[kReplySize];
        sendCommandHeld("$H\n");
        readReplyHeld(reply, sizeof(reply), kMoveReplySec, 0, false);
        const std::string cmd =
            format("G05 X%.2f Y%.2f F2000 \nM18 S1\n", -static_cast<double>(move.m_fX),
                   -static_cast<double>(move.m_fY));
        sendCommandHeld(cmd.c_str());
        readReplyHeld(reply, sizeof(reply), kMoveReplySec, 0, false);
    }
    LOGD("move to (%f, %f)\n", static_cast<double>(move.m_fX), static_cast<double>(move.m_fY));
    return -1;
}

int PrintService::onMeasureEvent(Event& event) {
    const MeasureEvent& measure = static_cast<const MeasureEvent&>(event);
    {
        ScopedHold<ConversationLock> conv(m_conversation);
        const std::string cmd = format("G05 Z%.2f F1000 \n", -static_cast<double>(measure.m_fZ));
        sendCommandHeld(cmd.c_str());
        char reply[kReplySize];
        readReplyHeld(reply, sizeof(reply), kMoveReplySec, 0, false);
    }
    LOGD("move Z to (%f)\n", static_cast<double>(measure.m_fZ));
    return -1;
}
