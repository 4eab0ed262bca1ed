// The frame-processing host against test plug-ins loaded from a temporary working directory:
// loading and its messages, the measurement and its events, the correction, the idle-print
// hook, and the bounded, independent frame waits.
#include "VideoProcessor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "PluginTestUtil.h"
#include "videocapture/CaptureTestUtil.h"

namespace {

// compare clamps the range to the end of s, so a text shorter than the prefix compares unequal and
// needs no length check.
bool startsWith(const std::string& s, const std::string& prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}
// The size test has to come first: with a shorter s the unsigned subtraction would wrap and
// compare would throw std::out_of_range.
bool endsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The loader's own words in a message "<prefix>(<words>) !\n", or "" when the message has another
// form. What they say is the C library's (glibc names the missing file or symbol, uClibc-ng says
// less); the host promises only to pass them on.
std::string loaderWords(const std::string& text, const std::string& prefix) {
    // With the prefix "open x failed(" the text "open x failed(no file) !\n" yields "no file".
    const std::string suffix = ") !\n";
    if (!startsWith(text, prefix) || !endsWith(text, suffix)) return "";
    // The length cannot wrap as long as the prefix ends in "(", since the suffix has no such
    // character and the two cannot overlap. Empty brackets give "" too, so callers that check for
    // a non-empty result also require a reason to be present.
    return text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
}

// The host's lines about loading: "open ..." and "dlsym ..." messages.
std::vector<LogCapture::Line> loadLines(LogCapture& log) {
    // Other log lines are dropped, so the tests can demand an exact number of loading messages
    // whatever else the host logs.
    std::vector<LogCapture::Line> out;
    for (const auto& l : log.lines()) {
        if (startsWith(l.text, "open ") || startsWith(l.text, "dlsym ")) out.push_back(l);
    }
    return out;
}

// Rounds down to whole milliseconds on the steady clock, so a change of the system time cannot
// upset the bounds checked with it.
long long elapsedMs(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 since)
        .count();
}

// All tests share the one host instance, so whatever a test loads or sets has to be undone here
// before the next one starts. Tests that need a plug-in create a PluginDir first, because the host
// opens the library relative to the working directory.
class VideoProcessorTest : public testing::Test {
protected:
    // The production bound: frames come every few milliseconds, so only a loaded machine
    // brings a wait near it. Tests about the bound itself set a shorter one.
    void SetUp() override { host->setFrameWaitMs(VideoProcessor::FRAME_WAIT_MS); }
    void TearDown() override {
        host->uninit();
        // Several tests shorten the wait; without this the short bound would leak into later tests
        // through the shared instance.
        host->setFrameWaitMs(VideoProcessor::FRAME_WAIT_MS);
        // Checked after every test: a wait that ended, by a frame or by timeout, must have removed
        // its subscription.
        EXPECT_EQ(EventBus<VideoFrameEvent>::getInstance()->size(), 0u);
    }

    VideoProcessor* host = VideoProcessor::getInstance();
    LogCapture log{LogCapture::Quiet{}};
};

// Covers the host with nothing loaded: init still reports success, and the failure shows only in
// isLoaded, in the log and in the refusals of the operations.
TEST_F(VideoProcessorTest, MissingLibraryLogsOpenFailureAndEveryOperationRefuses) {
    PluginDir dir;  // empty
    EXPECT_EQ(host->init(), RET_SUCCESS);
    EXPECT_FALSE(host->isLoaded());
    auto lines = loadLines(log);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_FALSE(loaderWords(lines[0].text, "open ./libframe_process.so failed(").empty())
        << "the loader's reason follows the path: " << lines[0].text;
    EXPECT_EQ(lines[0].level, static_cast<u32>(LOG_DEBUG));

    EventRecorder events;
    // The camera publishes only while a frame wait is subscribed, so the zero count at the end
    // shows that none of the three operations began to wait.
    FakeCamera camera;
    // Starts at a non-zero value so that the 0 expected below must have been written by measure.
    float z = 5;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(host->measure(&z), RET_FAILED);
    EXPECT_LT(elapsedMs(t0), 100);  // no frame awaited
    EXPECT_EQ(z, 0.0f);
    EXPECT_TRUE(events.events().empty());

    PVENC_FRAME_T in = makeFrame(1);
    PVENC_FRAME_T out;
    EXPECT_EQ(host->undistortFrame(in, out), RET_FAILED);
    EXPECT_EQ(out.get(), in.get());  // the captured record, shared
    // One reference is in and the other is out: the picture was shared and not copied.
    EXPECT_EQ(in.useCount(), 2);

    std::vector<i32> list;
    int a = 0, b = 0;
    IdlePrintEvent idle(&list, &a, &b);
    // The hook answers 1 when it could not run easyFun and 0 when it did, as the overlap test at
    // the end expects.
    EXPECT_EQ(host->onIdlePrint(idle), 1);
    EXPECT_EQ(camera.published(), 0u);
}

TEST_F(VideoProcessorTest, UninitOnUnloadedHostDoesNothing) {
    PluginDir dir;
    EXPECT_EQ(host->uninit(), RET_SUCCESS);
    EXPECT_FALSE(host->isLoaded());
    // Stricter than loadLines: not a single line of any kind may be logged.
    EXPECT_EQ(log.size(), 0u);
}

TEST_F(VideoProcessorTest, CompleteLibraryLoadsSilentlyCallsInitOnceAndUnloads) {
    PluginDir dir("full");
    EXPECT_EQ(host->init(), RET_SUCCESS);
    EXPECT_TRUE(host->isLoaded());
    EXPECT_TRUE(loadLines(log).empty());
    // Must be taken while the host has the library open, as state() only finds a copy already
    // loaded. Its extra handle keeps st valid for the reads after uninit below.
    FakeFrameProcessState* st = dir.state();
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->initCalls.load(), 1);
    EXPECT_EQ(host->init(), RET_SUCCESS);  // already loaded: nothing
    EXPECT_EQ(st->initCalls.load(), 1);

    EXPECT_EQ(host->uninit(), RET_SUCCESS);
    EXPECT_FALSE(host->isLoaded());
    EXPECT_EQ(st->uninitCalls.load(), 1);
    float z = 1;
    EXPECT_EQ(host->measure(&z), RET_FAILED);  // entry points forgotten
    EXPECT_EQ(st->setExposureCalls.load(), 0);
    // A second uninit must not reach the plug-in again, so the count stays at 1.
    EXPECT_EQ(host->uninit(), RET_SUCCESS);
    EXPECT_EQ(st->uninitCalls.load(), 1);
}

// A library lacking one name: that name's message, no name after it looked up, no init; the
// operations whose entry points resolved before it still work.
struct MissingRow {
    // Part of the plug-in's file name, in lower case; name is the exported symbol with its exact
    // case, as in "autofocus" and "autoFocus".
    const char* variant;
    const char* name;
    // True when uninit was found before the lookup stopped. It is false for a missing init as
    // well, because init is looked up first.
    bool uninitResolved;
    bool undistortResolved;
    // Needs autoFocus, findPos and setExposure together, so it is true only where easyFun alone is
    // missing.
    bool measureWorks;
};

// GoogleTest finds this overload through the row's namespace and uses it to describe the parameter
// in failure output.
void PrintTo(const MissingRow& row, std::ostream* os) {
    *os << "without " << row.name;
}

// WithParamInterface adds the parameter to a fixture that already derives from testing::Test, so
// the rows keep the shared set-up and clean-up.
class VideoProcessorMissingEntryTest : public VideoProcessorTest,
                                       public testing::WithParamInterface<MissingRow> {};

TEST_P(VideoProcessorMissingEntryTest, StopsAtTheMissingName) {
    const MissingRow& row = GetParam();
    PluginDir dir(row.variant);
    EXPECT_EQ(host->init(), RET_SUCCESS);
    EXPECT_TRUE(host->isLoaded());  // stays open
    // Works for every variant, since the state export is not among the entry points that can be
    // left out.
    FakeFrameProcessState* st = dir.state();
    ASSERT_NE(st, nullptr);
    auto lines = loadLines(log);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_FALSE(loaderWords(lines[0].text, std::string("dlsym ") + row.name + " failed(").empty())
        << "the message names the symbol, then the loader's reason: " << lines[0].text;
    EXPECT_EQ(lines[0].level, static_cast<u32>(LOG_DEBUG));
    // Holds also where init itself was found: the plug-in is started only after all names
    // resolved.
    EXPECT_EQ(st->initCalls.load(), 0);

    st->undistortResult = 0;
    // The state keeps a bare pointer to these bytes, so they must outlive the call; static storage
    // sees to that.
    static const u8 pixels[4] = {1, 2, 3, 4};
    // A complete answer with positive sizes and data, so a refusal in a row can only come from the
    // unresolved entry point.
    st->undistortOut = {4, 2, 2, pixels};
    PVENC_FRAME_T in = makeFrame(1);
    PVENC_FRAME_T out;
    EXPECT_EQ(host->undistortFrame(in, out), row.undistortResolved ? RET_SUCCESS : RET_FAILED);
    EXPECT_EQ(st->undistortCalls.load(), row.undistortResolved ? 1 : 0);

    // easyFun is the last name: never resolved here, even where the library has it.
    std::vector<i32> list;
    int a = 0, b = 0;
    IdlePrintEvent idle(&list, &a, &b);
    EXPECT_EQ(host->onIdlePrint(idle), 1);
    EXPECT_EQ(st->easyFunCalls.load(), 0);

    {
        // The inner block joins the camera thread before the host unloads the library.
        FakeCamera camera;
        float z = 7;
        st->focus = 2.5f;
        EXPECT_EQ(host->measure(&z), row.measureWorks ? RET_SUCCESS : RET_FAILED);
        EXPECT_EQ(z, row.measureWorks ? 2.5f : 0.0f);
        if (!row.measureWorks) {
            // No frame went out, so measure refused before subscribing a wait instead of failing
            // halfway.
            EXPECT_EQ(camera.published(), 0u);
        }
    }

    EXPECT_EQ(host->uninit(), RET_SUCCESS);
    EXPECT_FALSE(host->isLoaded());
    // The library is unloaded in any case, but its uninit can be called only if the lookup got
    // that far.
    EXPECT_EQ(st->uninitCalls.load(), row.uninitResolved ? 1 : 0);
}

// Each row's flags follow from where the lookup stops. Without undistort, init and uninit are
// already found, so only uninitResolved is true; without easyFun all three are true and only the
// idle-print hook refuses.
INSTANTIATE_TEST_SUITE_P(
    Rows, VideoProcessorMissingEntryTest,
    testing::Values(MissingRow{"init", "init", false, false, false},
                    MissingRow{"uninit", "uninit", false, false, false},
                    MissingRow{"undistort", "undistort", true, false, false},
                    MissingRow{"autofocus", "autoFocus", true, true, false},
                    MissingRow{"findpos", "findPos", true, true, false},
                    MissingRow{"setexposure", "setExposure", true, true, false},
                    MissingRow{"easyfun", "easyFun", true, true, true}),
    [](const testing::TestParamInfo<MissingRow>& info) { return std::string(info.param.name); });

// Starts each test with the complete plug-in loaded and its state at hand, so a test only scripts
// answers and checks records. A fatal failure in SetUp skips the test body, which may therefore
// use st without a check.
class VideoProcessorLoadedTest : public VideoProcessorTest {
protected:
    void SetUp() override {
        VideoProcessorTest::SetUp();
        ASSERT_EQ(host->init(), RET_SUCCESS);
        // Has to follow init, because state() does not load the library by itself.
        st = dir.state();
        ASSERT_NE(st, nullptr);
    }

    // As a member it is built before SetUp, so the library is in place when init opens it, and
    // destroyed after TearDown, when the host has let go of it.
    PluginDir dir{"full"};
    FakeFrameProcessState* st = nullptr;
};

// Follows one whole measurement: a first frame, setExposure and its event, findPos and the laser
// move, then a second frame, autoFocus and the result.
TEST_F(VideoProcessorLoadedTest, CompleteMeasurementPublishesExposureLaserMeasureInOrder) {
    st->exposure = 300;
    st->posX = 1.5f;
    st->posY = -2.25f;
    st->focus = 4.75f;
    EventRecorder events;
    FakeCamera camera;
    float z = 9;
    EXPECT_EQ(host->measure(&z), RET_SUCCESS);
    EXPECT_EQ(z, 4.75f);
    // std::to_string prints six decimals, and the scripted values are exact in binary, so the
    // texts can be compared literally: 1.5 becomes "1.500000".
    EXPECT_EQ(events.events(),
              (std::vector<std::string>{"exposure 0 300", "laser 1.500000 -2.250000",
                                        "measure 4.750000"}));
    // The recorded value starts at -1, so 0 shows that setExposure was called and was handed a
    // zeroed variable.
    EXPECT_EQ(st->exposureOnEntry, 0);
    EXPECT_EQ(st->autoFocusZ, &z);  // the caller's variable itself
    // findPos saw an earlier frame than autoFocus, both whole 1000-byte pictures at 320 x 240.
    EXPECT_EQ(st->findPosFrame.length, 1000u);
    EXPECT_EQ(st->findPosFrame.width, 320u);
    EXPECT_EQ(st->findPosFrame.height, 240u);
    EXPECT_EQ(st->autoFocusFrame.length, 1000u);
    // The camera numbers its frames upwards from 1, so a strictly smaller number proves a second
    // wait after the laser move and not a reused frame.
    EXPECT_LT(st->findPosFrame.number, st->autoFocusFrame.number);
}

// findPos failing and autoFocus failing stop the measurement where the algorithm says.
struct FailureRow {
    const char* label;
    // The plug-in's return value; any value but 0 counts as a failure, and the rows use 3 and 2.
    int findPos;
    int autoFocus;
    std::vector<std::string> events;
    // What the caller's variable holds after the failure, which depends on whether autoFocus was
    // reached.
    float z;
};

void PrintTo(const FailureRow& row, std::ostream* os) {
    *os << row.label << " fails";
}

class VideoProcessorMeasureFailureTest : public VideoProcessorLoadedTest,
                                         public testing::WithParamInterface<FailureRow> {};

TEST_P(VideoProcessorMeasureFailureTest, PublishesOnlyWhatCameBefore) {
    const FailureRow& row = GetParam();
    st->exposure = 120;
    st->posX = 3;
    st->posY = 4;
    st->focus = 6.5f;
    st->findPosResult = row.findPos;
    st->autoFocusResult = row.autoFocus;
    EventRecorder events;
    FakeCamera camera;
    float z = 1;
    EXPECT_EQ(host->measure(&z), RET_FAILED);
    EXPECT_EQ(z, row.z);
    EXPECT_EQ(events.events(), row.events);
}

// With findPos returning 3 the laser move is not published, although positions were written, and z
// stays 0. With autoFocus returning 2 the laser has already moved, and z keeps the 6.5 that the
// plug-in wrote before it returned.
INSTANTIATE_TEST_SUITE_P(
    Rows, VideoProcessorMeasureFailureTest,
    testing::Values(FailureRow{"findPos", 3, 0, {"exposure 0 120"}, 0.0f},
                    FailureRow{
                        "autoFocus", 0, 2, {"exposure 0 120", "laser 3.000000 4.000000"}, 6.5f}),
    [](const testing::TestParamInfo<FailureRow>& info) { return std::string(info.param.label); });

TEST_F(VideoProcessorLoadedTest, MeasureWithoutFramesFailsWithZeroWithinTheFrameWaitBound) {
    host->setFrameWaitMs(VideoProcessor::FRAME_WAIT_MS);
    EventRecorder events;
    float z = 3;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(host->measure(&z), RET_FAILED);
    const long long ms = elapsedMs(t0);
    // The 50 ms below and the second above allow for timer granularity and a busy machine.
    EXPECT_GE(ms, VideoProcessor::FRAME_WAIT_MS - 50);
    EXPECT_LT(ms, VideoProcessor::FRAME_WAIT_MS + 1000);
    EXPECT_EQ(z, 0.0f);
    EXPECT_TRUE(events.events().empty());
    // The first frame is awaited before the exposure is touched, so without a camera the plug-in
    // is not called for it.
    EXPECT_EQ(st->setExposureCalls.load(), 0);
}

TEST_F(VideoProcessorLoadedTest, MeasureWhoseSecondFrameNeverComesStopsAfterTheLaserMove) {
    st->exposure = 50;
    st->posX = 1;
    st->posY = 2;
    EventRecorder events;
    // The single frame serves findPos; the camera thread then ends, and the wait for autoFocus
    // runs to its bound.
    FakeCamera camera(1);  // one frame only
    float z = 3;
    EXPECT_EQ(host->measure(&z), RET_FAILED);
    // autoFocus did not run, so this 0 comes from the host and replaces the caller's 3.
    EXPECT_EQ(z, 0.0f);
    EXPECT_EQ(events.events(),
              (std::vector<std::string>{"exposure 0 50", "laser 1.000000 2.000000"}));
    EXPECT_EQ(st->autoFocusCalls.load(), 0);
}

// What the correction hands back for each plug-in answer.
enum OUT_E { OUT_NEW, OUT_SHARES_IN, OUT_EMPTY };
// One scripted answer of undistort with the result expected from the host. An answer that reports
// failure gives back the captured frame, while one that reports success with unusable values
// leaves the output empty.
struct UndistortRow {
    const char* label;
    int result;
    // Signed, so that a row can hand over a negative size.
    i32 length, width, height;
    // False makes the plug-in return a null data pointer.
    bool data;
    RET_E expect;
    OUT_E out;
};

void PrintTo(const UndistortRow& row, std::ostream* os) {
    *os << row.label;
}

class VideoProcessorUndistortTest : public VideoProcessorLoadedTest,
                                    public testing::WithParamInterface<UndistortRow> {};

TEST_P(VideoProcessorUndistortTest, Answer) {
    const UndistortRow& row = GetParam();
    std::vector<u8> pixels(1000);
    // A pattern that wraps at 256, so index 37 holds 259 - 256 = 3. It differs from the
    // zero-filled payload of the input, so a copy from the wrong buffer shows.
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<u8>(i * 7);
    st->undistortResult = row.result;
    st->undistortOut = {row.length, row.width, row.height, row.data ? pixels.data() : nullptr};
    // Length, width and height all differ from the answers in the table, so a size taken from the
    // input instead of the answer would be noticed.
    PVENC_FRAME_T in = makeFrame(42, 500, 640, 480);
    PVENC_FRAME_T out;
    EXPECT_EQ(host->undistortFrame(in, out), row.expect);
    // The plug-in read the captured payload in place.
    EXPECT_EQ(st->undistortFrame.data, in.get()->payload());
    EXPECT_EQ(st->undistortFrame.length, 500u);
    EXPECT_EQ(st->undistortFrame.width, 640u);
    EXPECT_EQ(st->undistortFrame.height, 480u);
    switch (row.out) {
        case OUT_EMPTY:
            EXPECT_TRUE(out.isEmpty());
            // The host must not keep a reference to the input after it rejected the answer.
            EXPECT_EQ(in.useCount(), 1);
            break;
        case OUT_SHARES_IN:
            EXPECT_EQ(out.get(), in.get());
            break;
        case OUT_NEW: {
            ASSERT_FALSE(out.isEmpty());
            // Fatal, because the checks below would otherwise examine the input record.
            ASSERT_NE(out.get(), in.get());
            const VENC_FRAME_T* f = out.get();
            EXPECT_EQ(f->length, static_cast<u32>(row.length));
            EXPECT_EQ(f->width, static_cast<u32>(row.width));
            EXPECT_EQ(f->height, static_cast<u32>(row.height));
            const i64 stamp = f->timestamp;  // packed field: compare by value
            // Number 42 gives the input the stamp 1000042; the corrected picture keeps the capture
            // time.
            EXPECT_EQ(stamp, 1000000 + 42);
            EXPECT_EQ(f->format, in.get()->format);
            // The offset skips the record header, so data() on the handle starts at the payload,
            // as the next check confirms.
            EXPECT_EQ(out.getOffset(), 24u);
            EXPECT_EQ(reinterpret_cast<const u8*>(out.data()), f->payload());
            EXPECT_EQ(memcmp(f->payload(), pixels.data(), f->length), 0);
            // The caller holds the only reference, so the host kept none to the new record.
            EXPECT_EQ(out.useCount(), 1);
            break;
        }
    }
}

// Each row after the first changes exactly one field of the good answer, so its outcome can be
// traced to that field.
INSTANTIATE_TEST_SUITE_P(
    Rows, VideoProcessorUndistortTest,
    testing::Values(UndistortRow{"corrected", 0, 1000, 320, 240, true, RET_SUCCESS, OUT_NEW},
                    UndistortRow{"failed", 3, 1000, 320, 240, true, RET_FAILED, OUT_SHARES_IN},
                    UndistortRow{"widthZero", 0, 1000, 0, 240, true, RET_FAILED, OUT_EMPTY},
                    UndistortRow{"heightNegative", 0, 1000, 320, -1, true, RET_FAILED, OUT_EMPTY},
                    UndistortRow{"lengthZero", 0, 0, 320, 240, true, RET_FAILED, OUT_EMPTY},
                    UndistortRow{"noData", 0, 1000, 320, 240, false, RET_FAILED, OUT_EMPTY}),
    [](const testing::TestParamInfo<UndistortRow>& info) { return std::string(info.param.label); });

TEST_F(VideoProcessorLoadedTest, IdlePrintHandsTheNextFrameAndTheEventPointersToEasyFun) {
    st->easyArg1 = 11;
    st->easyArg2 = 22;
    st->easyListValue = 33;
    std::vector<i32> list;
    int arg1 = 0, arg2 = 0;
    IdlePrintEvent idle(&list, &arg1, &arg2);
    EXPECT_EQ(host->start(), RET_SUCCESS);
    // start subscribes the hook to the idle-print bus and stop removes it; the matching check
    // after stop expects an empty bus.
    EXPECT_EQ(EventBus<IdlePrintEvent>::getInstance()->size(), 1u);
    {
        FakeCamera camera;
        // The checks rely on publish returning only after the hook has run. The camera must live
        // that long, as the hook waits for a frame.
        EventBus<IdlePrintEvent>::getInstance()->publish(idle);
    }
    EXPECT_EQ(host->stop(), RET_SUCCESS);
    EXPECT_EQ(EventBus<IdlePrintEvent>::getInstance()->size(), 0u);
    ASSERT_EQ(st->easyFunCalls.load(), 1);
    EXPECT_EQ(st->easyArg1Seen, &arg1);
    EXPECT_EQ(st->easyArg2Seen, &arg2);
    EXPECT_EQ(st->easyListSeen, &list);
    EXPECT_EQ(arg1, 11);
    EXPECT_EQ(arg2, 22);
    EXPECT_EQ(list, std::vector<i32>{33});
    EXPECT_EQ(st->easyFunFrame.length, 1000u);
    // Camera frames start at 1 and an unfilled record holds 0, so this shows that a real frame
    // reached easyFun.
    EXPECT_GE(st->easyFunFrame.number, 1u);
}

TEST_F(VideoProcessorLoadedTest, IdlePrintWithoutFramesReturnsOneAndSkipsEasyFun) {
    // Shortened only to keep the test quick; TearDown puts the usual bound back.
    host->setFrameWaitMs(100);
    std::vector<i32> list;
    int arg1 = 0, arg2 = 0;
    IdlePrintEvent idle(&list, &arg1, &arg2);
    EXPECT_EQ(host->onIdlePrint(idle), 1);
    EXPECT_EQ(st->easyFunCalls.load(), 0);
}

// Two waits registered at once both receive the one frame published: neither takes it from
// the other.
TEST_F(VideoProcessorTest, OverlappingWaitsBothReceiveTheSameFrame) {
    // One frame in all, sent only once two waits are subscribed. With a minimum of one, the first
    // thread could receive it before the second had subscribed, and the second would time out.
    FakeCamera camera(1, 2);
    PVENC_FRAME_T a, b;
    RET_E ra = RET_FAILED, rb = RET_FAILED;
    // No plug-in is loaded here: getFrame depends only on the event bus.
    std::thread ta([&] { ra = host->getFrame(a); });
    std::thread tb([&] { rb = host->getFrame(b); });
    ta.join();
    tb.join();
    // Fatal checks stand after both joins, since leaving the test with a joinable std::thread
    // would end the process.
    ASSERT_EQ(ra, RET_SUCCESS);
    ASSERT_EQ(rb, RET_SUCCESS);
    // Both handles refer to the same record, so the frame was shared and not copied for each wait.
    EXPECT_EQ(a.get(), b.get());
    EXPECT_EQ(frameNumber(a.get()->payload()), 1u);
    EXPECT_EQ(camera.published(), 1u);
}

TEST_F(VideoProcessorTest, WaitWithoutFramesTimesOutAndUnsubscribes) {
    host->setFrameWaitMs(100);
    PVENC_FRAME_T out;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(host->getFrame(out), RET_TIMEOUT);
    // Allows 10 ms below the 100 ms bound for clock granularity.
    EXPECT_GE(elapsedMs(t0), 90);
    EXPECT_TRUE(out.isEmpty());
}

// A wait on the thread that delivers the frames cannot be served; it ends at the bound
// instead of hanging that thread.
class WaitInsideDelivery {
public:
    int onFrame(Event&) {
        ++calls;
        // Only the first delivery waits, so a further one could not nest a second wait inside it.
        if (calls == 1) result = VideoProcessor::getInstance()->getFrame(frame);
        return 0;
    }
    int calls = 0;
    // Starts as success, so the timeout expected below can only come from getFrame.
    RET_E result = RET_SUCCESS;
    PVENC_FRAME_T frame;
};

TEST_F(VideoProcessorTest, WaitOnTheDeliveringThreadEndsAtTheBound) {
    host->setFrameWaitMs(100);
    WaitInsideDelivery inside;
    EventBus<VideoFrameEvent>* bus = EventBus<VideoFrameEvent>::getInstance();
    bus->subscribe(&inside, &WaitInsideDelivery::onFrame);
    PVENC_FRAME_T f = makeFrame(1);
    VideoFrameEvent e(0, &f);
    // getFrame subscribes while this very frame is being delivered on the same thread. No other
    // frame can follow until it returns, so it has to give up after 100 ms.
    bus->publish(e);
    bus->unsubscribe(&inside, &WaitInsideDelivery::onFrame);
    EXPECT_EQ(inside.calls, 1);
    EXPECT_EQ(inside.result, RET_TIMEOUT);
    EXPECT_TRUE(inside.frame.isEmpty());
}

TEST_F(VideoProcessorTest, FramesOfAnotherStreamAreNotCollected) {
    host->setFrameWaitMs(300);
    std::atomic<bool> done{false};
    std::thread other([&] {
        EventBus<VideoFrameEvent>* bus = EventBus<VideoFrameEvent>::getInstance();
        // The count is a backstop: at 2 ms a frame the loop ends by itself after some 200 seconds
        // even if done were not set.
        for (int i = 0; i < 100000 && !done; ++i) {
            PVENC_FRAME_T f = makeFrame(static_cast<u32>(i));
            // Stream 1, while the host's wait accepts stream 0 only; frames keep arriving, yet the
            // wait must still time out.
            VideoFrameEvent e(1, &f);
            bus->publish(e);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    PVENC_FRAME_T out;
    // Not a fatal check, so that the lines below always stop and join the thread.
    EXPECT_EQ(host->getFrame(out), RET_TIMEOUT);
    done = true;
    other.join();
}

// A measurement and an idle-print hook at the same time, on frames that keep coming: both
// complete with frames of their own waits.
TEST_F(VideoProcessorLoadedTest, MeasurementAndIdlePrintOverlap) {
    st->focus = 1.25f;
    FakeCamera camera;
    RET_E measured = RET_FAILED;
    // Starts at the hook's failure value, so the 0 checked below must come from a completed call.
    int idled = 1;
    float z = 0;
    std::vector<i32> list;
    int arg1 = 0, arg2 = 0;
    IdlePrintEvent idle(&list, &arg1, &arg2);
    // Each thread writes its own result variables, which are read only after the joins, so they
    // need no lock.
    std::thread tm([&] { measured = host->measure(&z); });
    std::thread ti([&] { idled = host->onIdlePrint(idle); });
    tm.join();
    ti.join();
    EXPECT_EQ(measured, RET_SUCCESS);
    EXPECT_EQ(z, 1.25f);
    EXPECT_EQ(idled, 0);
    EXPECT_EQ(st->easyFunCalls.load(), 1);
    // Even with the other wait taking frames from the same bus, the measurement still gets two
    // different frames in order.
    EXPECT_LT(st->findPosFrame.number, st->autoFocusFrame.number);
}

}  // namespace
