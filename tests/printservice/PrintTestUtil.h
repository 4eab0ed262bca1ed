// Fixture of the print-service tests: a working directory of its own, a pseudo-terminal as the
// controller's line with a fake controller that answers "ok" to every line with text, a port
// opened at 115200 8N1, and a service of the test's own. Also a classifier driven by the reply
// texts and a recorder of status events. The log lines are bare messages (LogCapture.h).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "EventBus.h"
#include "LogCapture.h"
#include "PrintService.h"
#include "UART.h"
#include "printservice/SerialTestUtil.h"

// Reads the fake controller's replies: "busy" is no acknowledgement; "status N", "error N"
// and "alarm N" carry their code. Records every reply that it was asked about.
class ScriptedClassifier : public IReplyClassifier {
public:
    bool isReplyOk(const char* reply) override {
        {
            std::lock_guard<std::mutex> lk(m_mtx);
            m_replies.push_back(reply);
        }
        return strstr(reply, "busy") == nullptr;
    }
    int getErrorCode(const char* reply) override { return code(reply, "error "); }
    int getAlarmCode(const char* reply) override { return code(reply, "alarm "); }
    int getStatusCode(const char* reply) override { return code(reply, "status "); }

    std::vector<std::string> replies() {
        std::lock_guard<std::mutex> lk(m_mtx);
        return m_replies;
    }

private:
    static int code(const char* reply, const char* word) {
        const char* p = strstr(reply, word);
        return p != nullptr ? atoi(p + strlen(word)) : 0;
    }
    std::mutex m_mtx;
    std::vector<std::string> m_replies;
};

// Records the status events with the service's state at the moment of each.
class StatusRecorder {
public:
    struct Report {
        std::string text;
        u16 tag1;
        u16 tag2;
        int len;
        int state;
    };
    explicit StatusRecorder(PrintService* service) : m_service(service) {
        EventBus<StatusReportEvent>::getInstance()->subscribe(this, &StatusRecorder::onReport);
    }
    ~StatusRecorder() {
        EventBus<StatusReportEvent>::getInstance()->unsubscribe(this, &StatusRecorder::onReport);
    }
    int onReport(Event& e) {
        auto& r = static_cast<StatusReportEvent&>(e);
        Report rep{std::string(r.m_pData, static_cast<size_t>(r.m_nLen)), r.m_nTag1, r.m_nTag2,
                   r.m_nLen, m_service->getState()};
        std::lock_guard<std::mutex> lk(m_mtx);
        m_reports.push_back(rep);
        return 0;
    }
    std::vector<Report> reports() {
        std::lock_guard<std::mutex> lk(m_mtx);
        return m_reports;
    }
    std::vector<std::string> texts() {
        std::vector<std::string> out;
        for (const Report& r : reports()) out.push_back(r.text);
        return out;
    }

private:
    PrintService* m_service;
    std::mutex m_mtx;
    std::vector<Report> m_reports;
};

class PrintFixture : public ::testing::Test {
protected:
    void SetUp() override {
        quietLogger();  // keep the captured standard output to the service's own texts
        ASSERT_FALSE(dir.path().empty());
        cwd.reset(new CwdGuard(dir.path()));
        ASSERT_TRUE(cwd->ok());
        if (!pty.ok()) GTEST_SKIP() << pty.why();
        ASSERT_TRUE(uart.open(pty.slave().c_str()));
        ASSERT_TRUE(uart.setParams(115200, 8, 1, 0));
        fake.reset(new FakeController(pty.master()));
        fake->setReply([](const std::string& line) { return line.empty() ? "" : "ok\n"; });
        service.reset(new PrintService());
        service->setUart(&uart);
    }
    void TearDown() override {
        service.reset();
        fake.reset();
        uart.close();
        cwd.reset();
        defaultLogger();
    }

    // The job text through receiveFile; true when it is ready.
    bool receive(const std::string& job) {
        return service->receiveFile(job.data(), static_cast<u32>(job.size())) == 0 &&
               service->getState() == PRINT_STATUS_READY;
    }
    // The print thread has parked itself with the job done.
    bool waitJobFinished(int timeoutMs = 5000) {
        return waitFor(
            [&] { return service->getState() == PRINT_STATUS_IDLE && !service->isThreadRunning(); },
            timeoutMs);
    }

    TempDir dir;
    std::unique_ptr<CwdGuard> cwd;
    PtyPair pty;
    UART uart;
    std::unique_ptr<FakeController> fake;
    std::unique_ptr<PrintService> service;
};
