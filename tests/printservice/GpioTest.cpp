// The controller reset through sysfs GPIO 106, on a directory of plain files standing in for
// the sysfs tree: the line is exported as an output, driven high, held low for 500 ms and
// driven high again.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "GpioLine.h"
#include "PrintService.h"
#include "printservice/SerialTestUtil.h"

namespace {

// Checks the GPIO reset by letting the service write into ordinary files and reading them back.
// SetUp builds the tree and points the service at it before a test body runs. The tests then
// compare whole file contents, captured standard output and, for the reset, the times at which the
// value file changes.
class GpioTest : public ::testing::Test {
protected:
    void SetUp() override {
        Log::setOutputs(0);
        ASSERT_FALSE(dir.path().empty());
        ASSERT_EQ(mkdir(dir.file("gpio106").c_str(), 0755), 0);
        for (const char* f : {"export", "gpio106/direction", "gpio106/value"}) {
            FILE* created = fopen(dir.file(f).c_str(), "w");
            ASSERT_NE(created, nullptr) << f;
            fclose(created);
        }
        service.setGpioRoot(dir.path());
    }
    void TearDown() override { Log::setOutputs(1); }

    char valueDigit() {
        const std::string v = readWholeFile(dir.file("gpio106/value"));
        // An empty read gives '\0', which matches neither digit, so a polling caller simply tries
        // again.
        return v.empty() ? '\0' : v[0];
    }

    TempDir dir;
    PrintService service;
};

TEST_F(GpioTest, InitExportsTheLineAsAnOutputDrivenHigh) {
    OutputCapture out(1);
    service.initGpio();
    EXPECT_EQ(readWholeFile(dir.file("export")), "106");
    EXPECT_EQ(readWholeFile(dir.file("gpio106/direction")), "out");
    // The value is written as two bytes, digit and terminating NUL; the explicit length keeps the
    // NUL in the expected string.
    EXPECT_EQ(readWholeFile(dir.file("gpio106/value")), std::string("1\0", 2));
    EXPECT_EQ(out.text(), "you are reset the STM32\n");
}

TEST_F(GpioTest, ResetHoldsTheLineLowForHalfASecond) {
    using Clock = std::chrono::steady_clock;
    // Runs on its own thread so that this one can watch the file during the call. If an assertion
    // returns early, the future's destructor still waits for the call, before the fixture goes.
    auto reset = std::async(std::launch::async, [&] { return service.resetStm32(); });
    ASSERT_TRUE(waitFor([&] { return valueDigit() == '0'; }, 3000));
    const Clock::time_point low = Clock::now();
    ASSERT_TRUE(waitFor([&] { return valueDigit() == '1'; }, 3000));
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - low).count();
    EXPECT_EQ(reset.get(), 0);
    // The clock starts when polling notices the 0, slightly after the write, so the measured time
    // can fall below 500 ms.
    EXPECT_GE(ms, 400);
    EXPECT_LE(ms, 1000);
    EXPECT_EQ(readWholeFile(dir.file("gpio106/value")), std::string("1\0", 2));
}

TEST_F(GpioTest, ResetWithoutTheGpioInterfaceStillReportsSuccess) {
    PrintService elsewhere;
    // This directory is never created, so no file can be opened under it.
    elsewhere.setGpioRoot(dir.file("missing"));
    OutputCapture out(1);
    EXPECT_EQ(elsewhere.resetStm32(), 0);
    EXPECT_EQ(out.text(), "you are reset the STM32\n");
}

TEST(GpioLineTest, PathsUnderTheRoot) {
    GpioLine line("/sys/class/gpio", 106);
    EXPECT_EQ(line.valuePath(), "/sys/class/gpio/gpio106/value");
    EXPECT_FALSE(GpioLine::writeValue(-1, true));
}

}  // namespace
