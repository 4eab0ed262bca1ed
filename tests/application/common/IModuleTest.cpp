/*
 * Drives a module through the public wrappers init, start, stop and uninit and checks what they
 * return, which overrides they reach and which status remains. A wrapper first checks the status,
 * then calls the matching slot, and moves the status on only if the slot succeeds. The stub notes
 * each slot call and returns a code the test picks, so refused and failed calls can be told apart.
 * The last test goes through the event bus instead, to which a module listens for as long as it
 * lives.
 */
#include "IModule.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LogCapture.h"

namespace {

// The four slots share record(), so the order of entries in calls is the order in which the
// wrappers let them through.
class FakeModule : public IModule {
public:
    RET_E initModule() override { return record("init"); }
    RET_E startModule() override { return record("start"); }
    RET_E stopModule() override { return record("stop"); }
    RET_E uninitModule() override { return record("uninit"); }
    int onDebugCmd(Event&) override {
        ++debugCmds;
        return 0;
    }

    // The name is stored before the result is returned, so a slot that fails still leaves its
    // entry.
    RET_E record(const char* slot) {
        calls.push_back(slot);
        return failWith;
    }
    std::vector<std::string> calls;
    RET_E failWith = RET_SUCCESS;
    int debugCmds = 0;
};

// Each row: the wrappers to run in order and the results they must give.
struct Step {
    RET_E (IModule::*wrapper)();
    RET_E expected;
};

TEST(IModuleTest, StatusMachineAllowsOnlyTheListedTransitions) {
    const struct {
        const char* name;
        std::vector<Step> steps;
        // Status after the last step, even a refused one: init, init ends in INITED because the
        // refusal changes nothing.
        MODULE_STATUS_E final;
    } cases[] = {
        {"full cycle",
         {{&IModule::init, RET_SUCCESS},
          {&IModule::start, RET_SUCCESS},
          {&IModule::stop, RET_SUCCESS},
          {&IModule::uninit, RET_SUCCESS}},
         MODULE_STATUS_UNINITED},
        {"second init refused",
         {{&IModule::init, RET_SUCCESS}, {&IModule::init, RET_FAILED}},
         MODULE_STATUS_INITED},
        {"restart after stop",
         {{&IModule::init, RET_SUCCESS},
          {&IModule::start, RET_SUCCESS},
          {&IModule::stop, RET_SUCCESS},
          {&IModule::start, RET_SUCCESS}},
         MODULE_STATUS_STARTED},
        {"init after stop refused",
         {{&IModule::init, RET_SUCCESS},
          {&IModule::start, RET_SUCCESS},
          {&IModule::stop, RET_SUCCESS},
          {&IModule::init, RET_FAILED}},
         MODULE_STATUS_STOPPED},
        {"uninit right after init",
         {{&IModule::init, RET_SUCCESS}, {&IModule::uninit, RET_SUCCESS}},
         MODULE_STATUS_UNINITED},
        {"init again after uninit",
         {{&IModule::init, RET_SUCCESS},
          {&IModule::uninit, RET_SUCCESS},
          {&IModule::init, RET_SUCCESS}},
         MODULE_STATUS_INITED},
        {"stop without start refused",
         {{&IModule::init, RET_SUCCESS}, {&IModule::stop, RET_FAILED}},
         MODULE_STATUS_INITED},
        {"start before init refused", {{&IModule::start, RET_FAILED}}, MODULE_STATUS_NONE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new module for each row, since the rows expect to begin at MODULE_STATUS_NONE.
        FakeModule m;
        for (const Step& s : c.steps) EXPECT_EQ(s.expected, (m.*s.wrapper)());
        EXPECT_EQ(c.final, m.getStatus());
    }
}

TEST(IModuleTest, RefusalLogsTheStatusAndSkipsTheSlot) {
    LogCapture log{LogCapture::Quiet{}};
    FakeModule m;
    m.init();
    // Drops the entry of the accepted init, so an empty list proves that both refusals stopped
    // before the slot.
    m.calls.clear();
    EXPECT_EQ(RET_FAILED, m.init());
    EXPECT_EQ(RET_FAILED, m.stop());
    EXPECT_TRUE(m.calls.empty());
    // Both texts show the same status because the refused init left it as it was for the stop.
    EXPECT_EQ((std::vector<std::string>{"Current status is 1 \n", "Current status is 1 \n"}),
              log.texts());
}

TEST(IModuleTest, FailingSlotPassesItsCodeAndKeepsTheStatus) {
    FakeModule m;
    m.failWith = static_cast<RET_E>(7);
    EXPECT_EQ(7, m.init());
    EXPECT_EQ(MODULE_STATUS_NONE, m.getStatus());
    m.failWith = RET_SUCCESS;
    EXPECT_EQ(RET_SUCCESS, m.init());  // the slot is called again
    EXPECT_EQ((std::vector<std::string>{"init", "init"}), m.calls);
}

TEST(IModuleTest, DebugCommandsReachTheDerivedOverrideUntilDestroyed) {
    int argc = 2;
    char w0[] = "X", w1[] = "y";
    // The eight entries after the two words are null pointers.
    char* argv[10] = {w0, w1};
    DebugCmdEvent cmd(&argc, argv);
    int seen;
    {
        // The inner block ends the module's life before the second publish, so its count is copied
        // to seen first.
        FakeModule m;
        EventBus<DebugCmdEvent>::getInstance()->publish(cmd);
        seen = m.debugCmds;
    }
    EXPECT_EQ(1, seen);
    EventBus<DebugCmdEvent>::getInstance()->publish(cmd);  // nobody left; must not crash
}

}  // namespace
