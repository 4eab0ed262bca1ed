// The system module over the fake camera: its lifecycle drives the capture, its facade reaches
// the capture's consumers and the plug-in host (the measurement end to end on captured
// frames), debug commands change nothing, and the manager starts it first.
#include "SystemModule.h"
#include "WebCamera.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "EventBus.h"
#include "ModuleManager.h"
#include "TestUtil.h"
#include "VideoCapturer.h"
#include "VideoProcessor.h"
#include "VideoStreamProducer.h"
#include "videocapture/CaptureTestUtil.h"
#include "videoprocess/PluginTestUtil.h"

namespace {

class FrameCounter {
public:
    int onFrame(Event& e) {
        // An event that carries no frame is not counted.
        if (static_cast<VideoFrameEvent&>(e).m_pFrame != nullptr) calls.fetch_add(1);
        return 0;
    }
    // Atomic because frames are counted while the test thread polls the value.
    std::atomic<int> calls{0};
};

class SystemModuleTest : public FakeCameraTest {
protected:
    // The module is a singleton, so its status passes from test to test. It is stopped before it
    // is uninitialised, and the fake camera goes last, once the capture no longer uses it.
    void TearDown() override {
        // Back to a status from which the next test may init again.
        if (module->getStatus() == MODULE_STATUS_STARTED) module->stop();
        // NONE means it was not initialised yet and UNINITED that it is already undone; tests that
        // leave the module alone arrive here in one of the two.
        if (module->getStatus() != MODULE_STATUS_UNINITED &&
            module->getStatus() != MODULE_STATUS_NONE) {
            module->uninit();
        }
        // Runs after each test, including those that did not initialise the plug-in host.
        VideoProcessor::getInstance()->uninit();
        FakeCameraTest::TearDown();
    }

    // One object seen through two types: the lifecycle is driven through IModule, the operations
    // through the facade.
    IModule* module = SystemModule::getInstance();
    SystemModule* facade = dynamic_cast<SystemModule*>(SystemModule::getInstance());
    VideoCapturer* capturer = VideoCapturer::getInstance();
};

TEST_F(SystemModuleTest, SingletonIsTheFacade) {
    EXPECT_EQ(module, SystemModule::getInstance());
    ASSERT_NE(facade, nullptr);
    EXPECT_EQ(static_cast<IModule*>(facade), module);
}

TEST_F(SystemModuleTest, LifecycleRunsTheCapture) {
    ASSERT_EQ(module->init(), RET_SUCCESS);
    // init brings the producer and start the exposure subscriber; stop and uninit take them away
    // in the opposite order.
    EXPECT_NE(capturer->getProducer(0), nullptr);
    EXPECT_EQ(EventBus<SetExposureEvent>::getInstance()->size(), 0u);
    ASSERT_EQ(module->start(), RET_SUCCESS);
    EXPECT_EQ(EventBus<SetExposureEvent>::getInstance()->size(), 1u);

    FrameCounter counter;
    VideoConsumer consumer(&counter, &FrameCounter::onFrame, 0);
    EXPECT_EQ(facade->registerConsumer(&consumer), RET_SUCCESS);
    EXPECT_EQ(facade->registerConsumer(&consumer), RET_FAILED);
    // Two frames rather than one, to show that the capture keeps delivering.
    EXPECT_TRUE(waitFor([&] { return counter.calls.load() >= 2; }));
    // Consumer and counter are locals, so the registration must end before they do. The second
    // cancel finds nothing to remove.
    EXPECT_EQ(facade->cancelConsumer(&consumer), RET_SUCCESS);
    EXPECT_EQ(facade->cancelConsumer(&consumer), RET_FAILED);
    // Differs from the first consumer only in the stream number: 0 is accepted, 1 is refused.
    VideoConsumer stream1(&counter, &FrameCounter::onFrame, 1);
    EXPECT_EQ(facade->registerConsumer(&stream1), RET_FAILED);

    ASSERT_EQ(module->stop(), RET_SUCCESS);
    EXPECT_EQ(EventBus<SetExposureEvent>::getInstance()->size(), 0u);
    ASSERT_EQ(module->uninit(), RET_SUCCESS);
    EXPECT_EQ(capturer->getProducer(0), nullptr);
    EXPECT_EQ(module->getStatus(), MODULE_STATUS_UNINITED);
}

TEST_F(SystemModuleTest, WithoutPluginMeasureAnswersZeroAndCorrectionHandsBackTheFrame) {
    // Not zero beforehand, so the 0 below shows that a failed measurement still writes its result.
    float z = 8;
    EXPECT_EQ(facade->measure(&z), RET_FAILED);
    EXPECT_EQ(z, 0.0f);
    PVENC_FRAME_T in = makeFrame(3);
    PVENC_FRAME_T out;
    EXPECT_EQ(facade->undistortFrame(in, out), RET_FAILED);
    // On failure out holds the same frame as in, so a caller can go on with out whatever the
    // result.
    EXPECT_EQ(out.get(), in.get());
}

// The measurement on frames of the running capture: the plug-in's exposure reaches the camera
// before the move is asked for, and the Z move carries the focus value.
TEST_F(SystemModuleTest, MeasureOnCapturedFramesAppliesExposureAndPublishesTheMoves) {
    PluginDir dir("full");
    ASSERT_EQ(VideoProcessor::getInstance()->init(), RET_SUCCESS);
    FakeFrameProcessState* st = dir.state();
    ASSERT_NE(st, nullptr);
    // Set before the module starts, so the measurement finds them. Exposure 300 returns in the
    // exposure event and the camera command, 10 and 20 in the laser move, and 0.5 both in z and in
    // the measure event. As 0.5 is exact in a float, plain equality works.
    st->exposure = 300;
    st->posX = 10;
    st->posY = 20;
    st->focus = 0.5f;
    ASSERT_EQ(module->init(), RET_SUCCESS);
    ASSERT_EQ(module->start(), RET_SUCCESS);

    // Created after the start, so the list holds only what the measurement publishes.
    EventRecorder events;
    float z = 0;
    EXPECT_EQ(facade->measure(&z), RET_SUCCESS);
    EXPECT_EQ(z, 0.5f);
    EXPECT_EQ(events.events(),
              (std::vector<std::string>{"exposure 0 300", "laser 10.000000 20.000000",
                                        "measure 0.500000"}));
    EXPECT_EQ(
        fake.commands(),
        (std::vector<std::string>{
            "v4l2-ctl --set-ctrl=exposure_auto=1;v4l2-ctl --set-ctrl=exposure_absolute=300"}));
    // The plug-in state keeps the frame each step was given; a length above 0 shows that a frame
    // with data reached both.
    EXPECT_GT(st->findPosFrame.length, 0u);
    EXPECT_GT(st->autoFocusFrame.length, 0u);
    // The measurement leaves no frame subscriber behind.
    EXPECT_EQ(EventBus<VideoFrameEvent>::getInstance()->size(), 0u);
}

// Debug commands addressed to the module, or to no one, change nothing.
TEST_F(SystemModuleTest, DebugCommandsChangeNothing) {
    ASSERT_EQ(module->init(), RET_SUCCESS);
    const std::vector<std::vector<std::string>> commands = {
        {"SystemModule", "status"}, {"SystemModule", "x", "y"}, {"SystemModule"}, {"Other", "z"}};
    // Drops what init logged, so the final size counts only lines caused by the commands.
    log.clear();
    for (const auto& words : commands) {
        // The event takes writable pointers, so the words are copied. storage is not resized
        // afterwards, which keeps the pointers in argv valid while the event is in use.
        std::vector<std::string> storage = words;
        std::vector<char*> argv;
        for (std::string& w : storage) argv.push_back(&w[0]);
        // The event takes the count by address, so it needs a variable that outlives the publish.
        int argc = static_cast<int>(argv.size());
        DebugCmdEvent cmd(&argc, argv.data());
        EXPECT_EQ(module->onDebugCmd(cmd), 0);
        // The same command once more, this time by way of the bus instead of a direct call.
        EventBus<DebugCmdEvent>::getInstance()->publish(cmd);
        EXPECT_EQ(module->getStatus(), MODULE_STATUS_INITED);
        EXPECT_NE(capturer->getProducer(0), nullptr);
    }
    EXPECT_EQ(log.size(), 0u);
}

TEST_F(SystemModuleTest, ManagerStartsTheSystemModuleFirstAndUndoesIt) {
    ModuleManager* manager = ModuleManager::getInstance();
    // The camera module starts after this one; keep it off the service's fixed port.
    WebCamera::getInstance()->setListenAddress(0, "127.0.0.1");
    ASSERT_EQ(manager->moduleInitialize(), RET_SUCCESS);
    // Stops the test here if the list is empty, since front() on an empty container is undefined.
    ASSERT_FALSE(manager->getModules().empty());
    EXPECT_EQ(manager->getModules().front(), module);
    EXPECT_EQ(module->getStatus(), MODULE_STATUS_STARTED);
    EXPECT_TRUE(log.has("12SystemModule init ...\n"));
    EXPECT_TRUE(log.has("12SystemModule running ...\n"));
    EXPECT_EQ(manager->moduleUnInitialize(), RET_SUCCESS);
    // The undo has brought the module all the way back, so TearDown has neither a stop nor an
    // uninit left to do for it.
    EXPECT_EQ(module->getStatus(), MODULE_STATUS_UNINITED);
    EXPECT_EQ(capturer->getProducer(0), nullptr);
}

}  // namespace
