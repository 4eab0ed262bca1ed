// The print service against a fake controller on a pseudo-terminal: single commands, a job
// streamed line by line and paced by the replies, pause, resume and stop while it runs, the
// reactions to status, error and alarm codes, the idle pass, the camera moves, and a command
// sent from another thread while a job runs.
#include "PrintService.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "ProcessEvents.h"
#include "printservice/PrintTestUtil.h"

namespace {

using Lines = std::vector<std::string>;

// Adds nothing of its own: service, fake, uart, pty and dir come from PrintFixture, and the name
// only groups the tests.
class PrintServiceTest : public PrintFixture {};

TEST_F(PrintServiceTest, SingleCommandIsItsTextAndALineEnd) {
    OutputCapture out(1);
    // The length passed is 0, yet the whole text goes out: the length sent comes from the text, 2
    // characters and a line end making the 3 that is printed below.
    EXPECT_EQ(service->printSingleCmd("M5", 0), 0);
    EXPECT_EQ(fake->raw(), "M5\n");
    EXPECT_EQ(service->sendCmd(std::string("G28 X")), 0);
    // raw() keeps everything received since the fake was made, so the second command is appended
    // to the first.
    EXPECT_EQ(fake->raw(), "M5\nG28 X\n");
    const std::string text = out.text();
    EXPECT_NE(text.find("M5\n\nsend length:3\n"), std::string::npos);
    EXPECT_NE(text.find("G28 X\n\nsend length:6\n"), std::string::npos);
}

TEST_F(PrintServiceTest, WithoutAPortNothingIsSentAndAStartIsRefused) {
    PrintService bare;
    EXPECT_EQ(bare.printSingleCmd("M5", 2), 1);
    char buf[8];
    // Filled with 'x' so that the eight NUL bytes expected below can only come from readUart,
    // which clears the buffer even when it has nothing to read.
    memset(buf, 'x', sizeof(buf));
    bare.readUart(buf, sizeof(buf), 5, 0);  // returns at once: no port to wait on
    EXPECT_EQ(std::string(buf, sizeof(buf)), std::string(sizeof(buf), '\0'));
    // Receiving a job needs no port, so the start that follows is refused for the port and not for
    // a lack of a job.
    ASSERT_EQ(bare.receiveFile("G1\n", 3), 0);
    OutputCapture out(1);
    EXPECT_EQ(bare.startPrint(), 1);
    // A refusal after the state was set leaves it printing.
    EXPECT_EQ(bare.getState(), PRINT_STATUS_WORKING);
    EXPECT_FALSE(bare.isThreadRunning());
    EXPECT_NE(out.text().find("start working!"), std::string::npos);
    EXPECT_EQ(fake->raw(), "");
}

TEST_F(PrintServiceTest, ProgressBeforeAnyJobIsZero) {
    OutputCapture out(1);
    // Starts at a value the service would not report, so the 0 below shows that the call wrote to
    // it.
    float progress = -1.0f;
    EXPECT_EQ(service->getProgress(&progress), 0);
    EXPECT_EQ(progress, 0.0f);
    EXPECT_EQ(out.text(), "persent 0.000000\n");
    EXPECT_EQ(service->getState(), PRINT_STATUS_NONE);
}

TEST_F(PrintServiceTest, StartWithoutAJobFileIsRefused) {
    OutputCapture out(1);
    // No job was received, so there is no file to open and no thread is started.
    EXPECT_EQ(service->startPrint(), 1);
    EXPECT_NE(out.text().find("open gcode failed!"), std::string::npos);
    EXPECT_FALSE(service->isThreadRunning());
}

TEST_F(PrintServiceTest, JobStreamsLineByLinePacedByTheReplies) {
    // The job is 17 bytes long, 6 + 6 + 5, so its lines begin at offsets 0, 6 and 12, the
    // numerators of the progress values below.
    const std::string job = "G1 X1\nG1 X2\nG1 X3";  // the last line has no line end
    ASSERT_TRUE(receive(job));
    fake->setReply([](const std::string&) { return std::string(); });  // the test answers
    OutputCapture out(1);
    ASSERT_EQ(service->startPrint(), 0);
    EXPECT_EQ(service->getState(), PRINT_STATUS_WORKING);

    const struct {
        // A line goes out with the line end it has in the file and one more, hence "G1 X1\n\n".
        // The last line has none in the file and so ends in a single one.
        const char* wire;  // everything sent so far
        float progress;    // offset of the line waiting for its reply
    } steps[] = {{"G1 X1\n\n", 0.0f},
                 {"G1 X1\n\nG1 X2\n\n", 6.0f / 17},
                 {"G1 X1\n\nG1 X2\n\nG1 X3\n", 12.0f / 17}};
    for (const auto& s : steps) {
        SCOPED_TRACE(s.wire);
        // Waits for the full text of this step first, or the check for silence could pass merely
        // because the line had not arrived yet.
        ASSERT_TRUE(fake->waitRaw(strlen(s.wire)));
        // Nothing more goes out until the line is answered.
        EXPECT_FALSE(waitFor([&] { return fake->raw().size() > strlen(s.wire); }, 100));
        EXPECT_EQ(fake->raw(), s.wire);
        float progress = -1.0f;
        service->getProgress(&progress);
        // Progress counts from the start of the unanswered line, so it stays at 12/17 while the
        // last line waits and does not reach 1 here.
        EXPECT_FLOAT_EQ(progress, s.progress);
        // This answer releases the next line, and after the last step it lets the job finish.
        fake->say("ok\n");
    }
    ASSERT_TRUE(waitJobFinished());
    EXPECT_EQ(fake->raw(), "G1 X1\n\nG1 X2\n\nG1 X3\n");
    // A job that ran to its end removes its file, unlike a stopped one.
    EXPECT_FALSE(fileExists(dir.file("tmp.gcode")));
    EXPECT_TRUE(out.waitText("print job finish!\n"));
    EXPECT_NE(out.text().find("send out:G1 X2\n\n"), std::string::npos);
}

TEST_F(PrintServiceTest, SecondStartWhilePrintingIsRefused) {
    ASSERT_TRUE(receive("G1 X1\nG1 X2\n"));
    fake->setReply([](const std::string&) { return std::string(); });
    ASSERT_EQ(service->startPrint(), 0);
    // With the first line out and no answer given, the job is held in its wait, so the second
    // start surely meets a running job.
    ASSERT_TRUE(fake->waitTextLines(1));
    // Opened only now, so the captured text holds the refusal and nothing from the first start.
    OutputCapture out(1);
    EXPECT_EQ(service->startPrint(), 1);
    EXPECT_EQ(out.text(), "printer is working \n");
    // Set before the pending line is answered, since that answer sends the second line, which
    // needs a reply too. Empty lines get none: the extra line end after a job line arrives as an
    // empty line, and answering it would leave a spare "ok" for a later wait.
    fake->setReply([](const std::string& l) { return l.empty() ? "" : "ok\n"; });
    fake->say("ok\n");
    EXPECT_TRUE(waitJobFinished());
}

TEST_F(PrintServiceTest, LineLongerThan255CharactersGoesOutInPieces) {
    const std::string longLine(300, 'A');
    ASSERT_TRUE(receive(longLine + "\nB\n"));
    ScriptedClassifier replies;
    service->setReplyClassifier(&replies);
    ASSERT_EQ(service->startPrint(), 0);
    ASSERT_TRUE(waitJobFinished());
    // 300 characters split into 255 and 45. The first piece gets only the added line end, while
    // the second also carries the one from the file and so ends in two, as "B" does.
    EXPECT_EQ(fake->raw(), std::string(255, 'A') + "\n" + std::string(45, 'A') + "\n\nB\n\n");
    EXPECT_EQ(fake->textLines(), (Lines{std::string(255, 'A'), std::string(45, 'A'), "B"}));
    EXPECT_EQ(replies.replies().size(), 3u);  // each piece waited for its own reply
}

TEST_F(PrintServiceTest, PauseResumeAndStopWhileAJobRuns) {
    std::string job;
    // Long enough that the job is still running when the pause and the stop arrive.
    for (int i = 0; i < 2000; ++i) job += "G1 X" + std::to_string(i) + "\n";
    ASSERT_TRUE(receive(job));
    ASSERT_EQ(service->startPrint(), 0);
    ASSERT_TRUE(fake->waitTextLines(5));

    ASSERT_EQ(service->pausePrint(), 0);
    EXPECT_EQ(service->getState(), PRINT_STATUS_PAUSED);
    EXPECT_FALSE(service->isThreadRunning());
    Lines lines = fake->textLines();
    // The pause returns after the print thread has ended and "M5" has been sent, so no job line
    // can follow it.
    ASSERT_EQ(lines.back(), "M5");
    // Leaves out the "M5". The job numbers its lines from 0, so after n lines the last one is "G1
    // X" with n - 1: five lines end in "G1 X4".
    const size_t sentBeforePause = lines.size() - 1;
    ASSERT_LT(sentBeforePause, 2000u);
    EXPECT_EQ(lines[sentBeforePause - 1], "G1 X" + std::to_string(sentBeforePause - 1));

    // Resumed at the line after the last one sent.
    ASSERT_EQ(service->startPrint(), 0);
    EXPECT_EQ(service->getState(), PRINT_STATUS_WORKING);
    // Waits for the lines before the pause, the "M5" and one resumed line. With five lines sent,
    // "M5" has index 5 and "G1 X5" has index 6, so seven lines are needed.
    ASSERT_TRUE(fake->waitTextLines(sentBeforePause + 2));
    EXPECT_EQ(fake->textLines()[sentBeforePause + 1], "G1 X" + std::to_string(sentBeforePause));

    ASSERT_EQ(service->stopPrint(), 0);
    EXPECT_EQ(service->getState(), PRINT_STATUS_IDLE);
    EXPECT_FALSE(service->isThreadRunning());
    float progress = -1.0f;
    // The stop rewinds the job, while the pause kept its place.
    service->getProgress(&progress);
    EXPECT_EQ(progress, 0.0f);
    lines = fake->textLines();
    ASSERT_EQ(lines.back(), "M5");
    EXPECT_TRUE(fileExists(dir.file("tmp.gcode")));  // a stop keeps the job

    // A stopped job starts again from its first line.
    const size_t sentBeforeRestart = lines.size();
    ASSERT_EQ(service->startPrint(), 0);
    ASSERT_TRUE(fake->waitTextLines(sentBeforeRestart + 1));
    EXPECT_EQ(fake->textLines()[sentBeforeRestart], "G1 X0");
}

TEST_F(PrintServiceTest, PauseAndStopFromOtherThreadsWhileAJobRuns) {
    std::string job;
    for (int i = 0; i < 2000; ++i) job += "G1 X" + std::to_string(i) + "\n";
    ASSERT_TRUE(receive(job));
    ASSERT_EQ(service->startPrint(), 0);
    ASSERT_TRUE(fake->waitTextLines(3));
    // The two calls race on purpose. Either may come first, so the checks below hold for both
    // orders.
    std::thread pauser([&] { service->pausePrint(); });
    std::thread stopper([&] { service->stopPrint(); });
    pauser.join();
    stopper.join();
    EXPECT_FALSE(service->isThreadRunning());
    const int state = service->getState();
    // The later call decides the final state, so both are accepted.
    EXPECT_TRUE(state == PRINT_STATUS_PAUSED || state == PRINT_STATUS_IDLE) << state;
    // Every line on the wire is whole: a job line or one of the two commands.
    const Lines lines = fake->textLines();
    int m5 = 0;
    for (const std::string& l : lines) {
        if (l == "M5") {
            ++m5;
        } else {
            EXPECT_EQ(l.compare(0, 4, "G1 X"), 0) << l;
        }
    }
    // The pause and the stop each send their own "M5", even when the other has already ended the
    // print thread.
    EXPECT_EQ(m5, 2);
}

// Status codes in the replies of the first line. 1 and 3 hold the line (sent again each pass)
// until a status 4; 2 and 4 let the job go on.
TEST_F(PrintServiceTest, StatusCodesInJobReplies) {
    const struct {
        int code;
        bool holds;
        const char* text;
        // State seen while the report is delivered: for 1 and 3 the job is already paused by then,
        // for 2 and 4 it is still printing.
        int stateAtReport;
    } rows[] = {{1, true, "Wx01", PRINT_STATUS_PAUSED},
                {3, true, "Wx03", PRINT_STATUS_PAUSED},
                {2, false, "Wx02", PRINT_STATUS_WORKING},
                {4, false, "Wx04", PRINT_STATUS_WORKING}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.code);
        // Each row gets its own service, classifier and controller, so no state, reply or line
        // from one row reaches the next.
        service.reset(new PrintService());
        service->setUart(&uart);
        ScriptedClassifier classifier;
        service->setReplyClassifier(&classifier);
        fake.reset(new FakeController(pty.master()));
        std::atomic<int> firstLineCount{0};
        const int code = r.code;
        const bool holds = r.holds;
        fake->setReply([&firstLineCount, code, holds](const std::string& l) -> std::string {
            if (l != "L1") return l.empty() ? "" : "ok\n";
            // Counts how often "L1" has arrived. A code that holds is given three times and then
            // "status 4" frees the line; one that does not hold is given once, and that is enough
            // to move on.
            const int n = ++firstLineCount;
            if (!holds) return n == 1 ? "status " + std::to_string(code) + "\n" : "ok\n";
            return n <= 3 ? "status " + std::to_string(code) + "\n" : "status 4\n";
        });
        StatusRecorder recorder(service.get());
        OutputCapture out(1);
        ASSERT_TRUE(receive("L1\nL2\nL3\n"));
        ASSERT_EQ(service->startPrint(), 0);
        ASSERT_TRUE(waitJobFinished());

        const std::vector<StatusRecorder::Report> reports = recorder.reports();
        if (r.holds) {
            // Three held passes and the one that is freed make four "L1". The freed line is not
            // sent once more after the status 4.
            EXPECT_EQ(fake->textLines(), (Lines{"L1", "L1", "L1", "L1", "L2", "L3"}));
            ASSERT_EQ(reports.size(), 4u);
            for (int i = 0; i < 3; ++i) {
                EXPECT_EQ(reports[i].text, r.text);
                EXPECT_EQ(reports[i].state, r.stateAtReport);
            }
            EXPECT_EQ(reports[3].text, "Wx04");
            EXPECT_EQ(reports[3].state, PRINT_STATUS_WORKING);
        } else {
            EXPECT_EQ(fake->textLines(), (Lines{"L1", "L2", "L3"}));
            ASSERT_EQ(reports.size(), 1u);
            EXPECT_EQ(reports[0].text, r.text);
            EXPECT_EQ(reports[0].state, r.stateAtReport);
        }
        for (const auto& rep : reports) {
            EXPECT_EQ(rep.tag1, 1);
            EXPECT_EQ(rep.tag2, 2);
            // The length of the text, as in "Wx01", without a closing NUL.
            EXPECT_EQ(rep.len, 4);
        }
        EXPECT_NE(out.text().find("get status code:" + std::to_string(r.code) + " \n"),
                  std::string::npos);
    }
}

TEST_F(PrintServiceTest, ErrorAndAlarmCodesInJobReplies) {
    const struct {
        const char* reply;
        const char* printed;
        // Errors 2 and 9 make the service send "$X" before the next line. Error 5 and alarm 3 are
        // only printed.
        bool unlock;  // "$X" sent
    } rows[] = {{"error 2\n", "get error code:2 \n", true},
                {"error 9\n", "get error code:9 \n", true},
                {"error 5\n", "get error code:5 \n", false},
                {"alarm 3\n", "get alarm code:3 \n", false}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.reply);
        service.reset(new PrintService());
        service->setUart(&uart);
        ScriptedClassifier classifier;
        service->setReplyClassifier(&classifier);
        fake.reset(new FakeController(pty.master()));
        const std::string reply = r.reply;
        fake->setReply([reply](const std::string& l) -> std::string {
            if (l == "L1") return reply;
            // Answers "$X" as well, so the unlock command gets its reply and the job can go on.
            return l.empty() ? "" : "ok\n";
        });
        OutputCapture out(1);
        ASSERT_TRUE(receive("L1\nL2\n"));
        ASSERT_EQ(service->startPrint(), 0);
        ASSERT_TRUE(waitJobFinished());
        // In no row is "L1" sent again: an error or alarm counts as an answer to the line.
        EXPECT_EQ(fake->textLines(), r.unlock ? (Lines{"L1", "$X", "L2"}) : (Lines{"L1", "L2"}));
        EXPECT_NE(out.text().find(r.printed), std::string::npos);
    }
}

TEST_F(PrintServiceTest, UnacknowledgedLineIsSentAgainAfterHalfASecond) {
    ScriptedClassifier classifier;
    service->setReplyClassifier(&classifier);
    std::atomic<int> n{0};
    fake->setReply([&n](const std::string& l) -> std::string {
        // "busy" is neither an acknowledgement nor a code, so the line stays unanswered and is
        // repeated. The second copy gets "ok".
        if (l == "L1") return ++n == 1 ? "busy\n" : "ok\n";
        return l.empty() ? "" : "ok\n";
    });
    ASSERT_TRUE(receive("L1\nL2\n"));
    // Taken before the start, so the span runs from there to the arrival of the second "L1" and
    // includes the wait between the two copies.
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_EQ(service->startPrint(), 0);
    ASSERT_TRUE(fake->waitTextLines(2));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - begin)
                        .count();
    EXPECT_GE(ms, 450);
    ASSERT_TRUE(waitJobFinished());
    EXPECT_EQ(fake->textLines(), (Lines{"L1", "L1", "L2"}));
}

TEST_F(PrintServiceTest, ShortWriteParksTheJobWhichStaysPrinting) {
    ASSERT_TRUE(receive("L1\nL2\n"));
    UART closed;  // every write fails
    // Set after the job was received and before the start, so the first line is already the one
    // that fails.
    service->setUart(&closed);
    OutputCapture out(1);
    ASSERT_EQ(service->startPrint(), 0);
    ASSERT_TRUE(out.waitText("send failed!\n"));
    // The thread counts as not running although the job is not finished, so waiting for this flag
    // alone does not prove that a job is done.
    ASSERT_TRUE(waitFor([&] { return !service->isThreadRunning(); }));
    EXPECT_EQ(service->getState(), PRINT_STATUS_WORKING);
    // Refused because the state is still printing. Only the stop below brings the service out of
    // it.
    EXPECT_EQ(service->startPrint(), 1);
    EXPECT_EQ(service->stopPrint(), 0);
    EXPECT_EQ(service->getState(), PRINT_STATUS_IDLE);
    // closed is a local passed by address, so the service is destroyed while it still exists.
    service.reset();  // released from its park by the destruction, the pass returns
}

// A start refused for want of a port, then a pause and a start again: no job file was ever
// opened, so the job is reported not started (ready, progress 0) and its file stays, nothing
// is sent; with a port the next start prints it from its first line.
TEST_F(PrintServiceTest, PausedJobThatWasNeverOpenedIsNotStarted) {
    const std::string job = "G1 X1\nG1 X2\n";
    ASSERT_TRUE(receive(job));
    service->setUart(nullptr);
    OutputCapture out(1);
    // The refusal leaves the state at printing, which is why the pause on the next line is
    // accepted although no thread ever ran.
    EXPECT_EQ(service->startPrint(), 1);
    EXPECT_EQ(service->pausePrint(), 0);
    ASSERT_EQ(service->getState(), PRINT_STATUS_PAUSED);
    // Starting from PAUSED would resume an open job file. There is none, so the start fails and
    // the state falls back to READY.
    EXPECT_EQ(service->startPrint(), 1);
    EXPECT_EQ(service->getState(), PRINT_STATUS_READY);
    EXPECT_FALSE(service->isThreadRunning());
    float progress = -1.0f;
    service->getProgress(&progress);
    EXPECT_EQ(progress, 0.0f);
    // The file must survive: treating the missing open file as the end of the job would delete it
    // and print the finish message.
    EXPECT_EQ(readWholeFile(dir.file("tmp.gcode")), job);
    EXPECT_EQ(out.text().find("print job finish!"), std::string::npos);
    EXPECT_EQ(fake->raw(), "");

    // From READY the next start opens the file anew, so nothing of the failed attempts is left in
    // the way.
    service->setUart(&uart);
    ASSERT_EQ(service->startPrint(), 0);
    ASSERT_TRUE(waitJobFinished());
    EXPECT_EQ(fake->textLines(), (Lines{"G1 X1", "G1 X2"}));
}

TEST_F(PrintServiceTest, JobFileThatCannotBeCreatedLeavesTheState) {
    // A directory with the name of the job file makes creating that file fail, whatever rights the
    // test runs with.
    ASSERT_EQ(mkdir(dir.file("tmp.gcode").c_str(), 0755), 0);
    EXPECT_EQ(service->receiveFile("G1\n", 3), 1);
    EXPECT_EQ(service->getState(), PRINT_STATUS_NONE);
    // Removed so that the next job can take the name.
    ASSERT_EQ(rmdir(dir.file("tmp.gcode").c_str()), 0);

    ASSERT_TRUE(receive("G1 X1\n"));
    // Now the temporary name is blocked instead. New data goes there first, so the failure comes
    // before the earlier job is touched, and that job stays complete and ready.
    ASSERT_EQ(mkdir(dir.file("tmp.gcode.part").c_str(), 0755), 0);
    EXPECT_EQ(service->receiveFile("G1 X2\n", 6), 1);
    EXPECT_EQ(service->getState(), PRINT_STATUS_READY);
    EXPECT_EQ(readWholeFile(dir.file("tmp.gcode")), "G1 X1\n");
}

TEST_F(PrintServiceTest, ReceivedJobIsStoredAndCounted) {
    OutputCapture out(1);
    ASSERT_TRUE(receive("G1 X1\nG1 X2\n"));
    EXPECT_EQ(readWholeFile(dir.file("tmp.gcode")), "G1 X1\nG1 X2\n");
    EXPECT_EQ(out.text(), "receive file successed!\n");
    // The temporary file has become "tmp.gcode" and leaves no copy behind.
    EXPECT_FALSE(fileExists(dir.file("tmp.gcode.part")));
}

// The idle pass, called directly with an unsolicited status waiting on the line.
TEST_F(PrintServiceTest, IdlePassReactsToStatusCodes) {
    class IdleRecorder {
    public:
        int onIdle(Event& e) {
            auto& idle = static_cast<IdlePrintEvent&>(e);
            // Checked during delivery, since the event only holds pointers to its list and
            // arguments. The test expects a list that is there but empty, and two zeros.
            ok = idle.m_pList != nullptr && idle.m_pList->empty() && *idle.m_pArg1 == 0 &&
                 *idle.m_pArg2 == 0;
            ++count;
            return 0;
        }
        int count = 0;
        bool ok = false;
    };
    const struct {
        const char* status;
        // Decides what a status 3 does: with a job waiting it sends "~" and prints the job,
        // without one it publishes an idle event.
        bool ready;  // a job waits to be started
        Lines wire;
        Lines reports;
        int idleEvents;
        int stateAfter;
    } rows[] = {
        {"status 1\n", false, {}, {"Wx01"}, 0, PRINT_STATUS_NONE},
        {"status 2\n", false, {}, {"Wx02"}, 0, PRINT_STATUS_NONE},
        {"status 4\n", false, {"M5"}, {"Wx04"}, 0, PRINT_STATUS_PAUSED},
        {"status 3\n", false, {}, {"Wx03"}, 1, PRINT_STATUS_NONE},
        {"status 3\n", true, {"~", "J1"}, {"Wx03"}, 0, PRINT_STATUS_IDLE},
        {"ok\n", false, {}, {}, 0, PRINT_STATUS_NONE},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.status) + (r.ready ? " ready" : ""));
        service.reset(new PrintService());
        service->setUart(&uart);
        ScriptedClassifier classifier;
        service->setReplyClassifier(&classifier);
        fake.reset(new FakeController(pty.master()));
        fake->setReply([](const std::string& l) { return l.empty() ? "" : "ok\n"; });
        if (r.ready) {
            // Leaves the state at READY, which is what the idle pass looks at.
            ASSERT_TRUE(receive("J1\n"));
        }
        StatusRecorder recorder(service.get());
        IdleRecorder idle;
        EventBus<IdlePrintEvent>::getInstance()->subscribe(&idle, &IdleRecorder::onIdle);
        OutputCapture out(1);
        // Put on the line before the pass, which is then called on this thread and finds it
        // waiting.
        fake->say(r.status);
        service->checkIdleStatus();
        if (r.ready) {
            // The status 3 only starts the job, so its lines and the final IDLE state are there
            // once the thread is done.
            ASSERT_TRUE(waitJobFinished());
        }
        // idle is a local of this round, so the bus must let go of it before the round ends, or
        // the next event would reach a dead object.
        EventBus<IdlePrintEvent>::getInstance()->unsubscribe(&idle, &IdleRecorder::onIdle);

        EXPECT_EQ(fake->textLines(), r.wire);
        EXPECT_EQ(recorder.texts(), r.reports);
        EXPECT_EQ(idle.count, r.idleEvents);
        if (r.idleEvents > 0) {
            EXPECT_TRUE(idle.ok);
        }
        EXPECT_EQ(service->getState(), r.stateAfter);
        const bool printed = out.text().find("get status code:") != std::string::npos;
        // The code is printed in exactly the rows that also report one. The plain "ok" row does
        // neither.
        EXPECT_EQ(printed, !r.reports.empty());
    }
}

// A job received while one prints makes the thread wait in idle passes; a status 3 then starts
// the new job from its first line.
TEST_F(PrintServiceTest, NewJobReceivedWhilePrintingStartsOnStatus3) {
    ScriptedClassifier classifier;
    service->setReplyClassifier(&classifier);
    fake->setReply([](const std::string& l) -> std::string {
        // "A" lines stay unanswered, so the first job halts at "A1" until the test speaks. "~" and
        // the "B" lines are answered by themselves.
        if (l.empty() || l[0] == 'A') return "";  // the test answers the first job
        return "ok\n";
    });
    StatusRecorder recorder(service.get());
    LogCapture log;
    ASSERT_TRUE(receive("A1\nA2\nA3\n"));
    ASSERT_EQ(service->startPrint(), 0);
    ASSERT_TRUE(fake->waitTextLines(1));
    // Arrives while the thread waits for the answer to "A1". The new job replaces the old one.
    ASSERT_TRUE(receive("B1\nB2\n"));
    fake->say("ok\n");  // the answer to A1, read by the job's pass
    // Makes sure the "ok" has been read before the status is sent. Otherwise one read could take
    // both, and the status would not be left for the idle pass.
    ASSERT_TRUE(waitFor([&] { return log.countContaining("recv: ok") >= 1; }));
    fake->say("status 3\n");  // read by the idle pass that follows
    ASSERT_TRUE(waitJobFinished());
    // "A2" and "A3" are missing because the old job is dropped after its pending line. "~" goes
    // out before the new job begins.
    EXPECT_EQ(fake->textLines(), (Lines{"A1", "~", "B1", "B2"}));
    EXPECT_EQ(recorder.texts(), (Lines{"Wx03"}));
}

TEST_F(PrintServiceTest, LaserMoveHomesThenMovesToTheNegatedPosition) {
    // Each command is answered at once; the second wait of each ends with the test's reply.
    fake->setReply([](const std::string& l) -> std::string {
        // The move is sent as one command with a second line, "M18 S1". Only its "G05" line is
        // answered, so the command gets a single "ok".
        return (l == "$H" || l.compare(0, 3, "G05") == 0) ? "ok\n" : "";
    });
    LogCapture log;
    // The handler runs inside publish and blocks for its replies, so it needs its own thread while
    // this one supplies them.
    std::thread publisher([] {
        MoveLaserEvent move(12.5f, -3.0f);
        EventBus<MoveLaserEvent>::getInstance()->publish(move);
    });
    // The first "ok" must be logged as read before "homed" is sent, or both could end up in the
    // first wait. The second command follows the same order.
    ASSERT_TRUE(waitFor([&] { return log.countContaining("recv: ok") >= 1; }));
    fake->say("homed\n");
    ASSERT_TRUE(waitFor([&] { return log.countContaining("recv: ok") >= 2; }));
    fake->say("moved\n");
    publisher.join();
    // Both signs are turned and two decimals kept: 12.5 becomes X-12.50 and -3.0 becomes Y3.00.
    // The log line below keeps the position as it was asked for.
    EXPECT_EQ(fake->raw(), "$H\n\nG05 X-12.50 Y3.00 F2000 \nM18 S1\n\n");
    EXPECT_EQ(log.countContaining("move to (12.500000, -3.000000)\n"), 1);
}

TEST_F(PrintServiceTest, ZMoveGoesToTheNegatedValue) {
    fake->setReply([](const std::string& l) -> std::string {
        // A Z move needs no homing, so the "G05" line is the only one to answer.
        return l.compare(0, 3, "G05") == 0 ? "ok\n" : "";
    });
    LogCapture log;
    // Published from a second thread for the same reason as the laser move: the handler waits for
    // "done", which this thread sends.
    std::thread publisher([] {
        MeasureEvent measure(1.25f);
        EventBus<MeasureEvent>::getInstance()->publish(measure);
    });
    ASSERT_TRUE(waitFor([&] { return log.countContaining("recv: ok") >= 1; }));
    fake->say("done\n");
    publisher.join();
    // 1.25 is sent as Z-1.25, while the log below shows the value before its sign is turned.
    EXPECT_EQ(fake->raw(), "G05 Z-1.25 F1000 \n\n");
    EXPECT_EQ(log.countContaining("move Z to (1.250000)\n"), 1);
}

TEST_F(PrintServiceTest, MovesWithoutAPortSendNothing) {
    PrintService bare;
    MoveLaserEvent move(1.0f, 2.0f);
    MeasureEvent measure(3.0f);
    // The handlers are called directly, because publishing would also reach the fixture's service,
    // which has a port.
    EXPECT_EQ(bare.onMoveLaserEvent(move), -1);
    EXPECT_EQ(bare.onMeasureEvent(measure), -1);
    EXPECT_EQ(fake->raw(), "");
}

// Commands sent from other threads while a job runs: every line on the wire is whole and every
// reply reaches the side that waits for it.
TEST_F(PrintServiceTest, CommandsFromOtherThreadsDuringAJobKeepTheirReplies) {
    ScriptedClassifier classifier;
    service->setReplyClassifier(&classifier);
    // Each reply repeats its line, so a reply that reached the wrong side can be recognised by its
    // text.
    fake->setReply([](const std::string& l) { return l.empty() ? "" : "ok " + l + "\n"; });
    LogCapture log;
    const int kJobLines = 120;
    const int kThreads = 2;
    const int kCommands = 15;
    std::string job;
    for (int i = 0; i < kJobLines; ++i) job += "G1 X" + std::to_string(i) + "\n";
    ASSERT_TRUE(receive(job));
    ASSERT_EQ(service->startPrint(), 0);
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t) {
        // t is copied because the loop changes it while the threads run. The rest is shared by
        // reference and outlives them, as they are joined below.
        callers.emplace_back([&, t] {
            for (int i = 0; i < kCommands; ++i) {
                service->sendCmd("M114 t" + std::to_string(t) + "n" + std::to_string(i));
            }
        });
    }
    for (std::thread& c : callers) c.join();
    // Job lines and the 2 * 15 commands share one line and wait for each other's replies, so the
    // job gets a longer limit.
    ASSERT_TRUE(waitJobFinished(20000));

    int next = 0;
    int commands = 0;
    for (const std::string& l : fake->textLines()) {
        if (l.compare(0, 4, "M114") == 0) {
            ++commands;
        } else {
            // Commands may fall anywhere between job lines, but the job lines themselves must stay
            // in order, with no gap and no repeat. A torn line would fail here as well.
            EXPECT_EQ(l, "G1 X" + std::to_string(next));
            ++next;
        }
    }
    EXPECT_EQ(next, kJobLines);
    EXPECT_EQ(commands, kThreads * kCommands);
    // The print thread read only the answers to job lines, one each.
    const Lines replies = classifier.replies();
    // The classifier sees what the print thread reads, so 120 replies and not 150 show that none
    // of the 30 command answers went there.
    ASSERT_EQ(replies.size(), static_cast<size_t>(kJobLines));
    for (int i = 0; i < kJobLines; ++i) {
        EXPECT_EQ(replies[i], "ok G1 X" + std::to_string(i) + "\n");
    }
    // And each command its own answer.
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kCommands; ++i) {
            const std::string cmd = "M114 t" + std::to_string(t) + "n" + std::to_string(i);
            // The line end in the search text matters: without it "t0n1" would also be found in
            // "t0n10" to "t0n14" and be counted six times.
            EXPECT_EQ(log.countContaining("recv: ok " + cmd + "\n"), 1) << cmd;
        }
    }
}

TEST_F(PrintServiceTest, SingletonIsOneService) {
    // Two calls give the same pointer, so callers that use it share one state and one port. The
    // other tests build their own services instead.
    EXPECT_EQ(PrintService::getInstance(), PrintService::getInstance());
}

}  // namespace
