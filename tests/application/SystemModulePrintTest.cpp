// The print facade of the system module: each operation reaches the print service singleton,
// and openUart resets the controller, waits for its serial device printing "[]" once a second,
// opens the first device listed at 115200 8N1 and hands it to the service.
#include <gtest/gtest.h>
#include <termios.h>

#include <chrono>
#include <future>
#include <regex>

#include "Log.h"
#include "PrintService.h"
#include "SystemModule.h"
#include "printservice/SerialTestUtil.h"

namespace {

// Drives the facade and then looks at the print service, the files and the serial line to see that
// each call arrived. Both objects are singletons that outlive a test, so the fixture points them
// at a temporary directory for GPIO files and devices, and takes the serial port away before and
// after each test. The working directory moves there too, which is where the job file tmp.gcode is
// expected. Pseudo-terminals stand in for the devices where a port is needed.
class SystemModulePrintTest : public ::testing::Test {
protected:
    void SetUp() override {
        Log::setOutputs(0);
        ASSERT_FALSE(dir.path().empty());
        cwd.reset(new CwdGuard(dir.path()));
        ASSERT_TRUE(cwd->ok());
        ASSERT_NE(facade, nullptr);
        // A stand-in for the sysfs GPIO tree, and no serial device yet.
        ASSERT_EQ(mkdir(dir.file("gpio").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(dir.file("gpio/gpio106").c_str(), 0755), 0);
        for (const char* f : {"gpio/export", "gpio/gpio106/direction", "gpio/gpio106/value"}) {
            FILE* created = fopen(dir.file(f).c_str(), "w");
            ASSERT_NE(created, nullptr) << f;
            fclose(created);
        }
        service->setGpioRoot(dir.file("gpio"));
        // Nothing matches yet: the dev directory does not exist until a test puts it there.
        facade->setSerialPattern(dir.file("dev/ttyACM*"));
        service->setUart(nullptr);
    }
    void TearDown() override {
        service->stopPrint();
        service->setUart(nullptr);
        cwd.reset();
        Log::setOutputs(1);
    }

    TempDir dir;
    // Declared after dir, so it is destroyed before the directory it was built on.
    std::unique_ptr<CwdGuard> cwd;
    // The cast gives null if the instance is of another type; SetUp checks for that before the
    // tests use it.
    SystemModule* facade = dynamic_cast<SystemModule*>(SystemModule::getInstance());
    PrintService* service = PrintService::getInstance();
};

TEST_F(SystemModulePrintTest, StartPrintBeforeOpenUartIsRefused) {
    ASSERT_EQ(facade->receiveGcodeFile("G1 X1\n", 6), 0);
    EXPECT_EQ(facade->startPrint(), 1);
}

TEST_F(SystemModulePrintTest, OperationsForwardToThePrintService) {
    EXPECT_EQ(facade->printSingleCmd("M5", 2), 1);  // no port yet
    EXPECT_EQ(facade->receiveGcodeFile("G1 X1\n", 6), 0);
    EXPECT_EQ(service->getState(), PRINT_STATUS_READY);
    EXPECT_EQ(readWholeFile(dir.file("tmp.gcode")), "G1 X1\n");
    // Starts at a value no progress has, so the 0 below must have been written by the call.
    float progress = -1.0f;
    EXPECT_EQ(facade->getPrintProgress(&progress), 0);
    EXPECT_EQ(progress, 0.0f);
    EXPECT_EQ(facade->pausePrint(), 0);
    EXPECT_EQ(service->getState(), PRINT_STATUS_PAUSED);
    EXPECT_EQ(facade->stopPrint(), 0);
    EXPECT_EQ(service->getState(), PRINT_STATUS_IDLE);
    EXPECT_EQ(facade->updateFirmware("FW", 2), 1);
    EXPECT_FALSE(fileExists(dir.file("firmware.bin")));
}

TEST_F(SystemModulePrintTest, OpenUartWaitsForTheDeviceAndOpensTheFirstListed) {
    using Clock = std::chrono::steady_clock;
    PtyPair acm0;
    PtyPair acm1;
    if (!acm0.ok() || !acm1.ok()) GTEST_SKIP() << (acm0.ok() ? acm1 : acm0).why();
    // Both devices appear at once: made in a side directory that is then renamed into place.
    ASSERT_EQ(mkdir(dir.file("staging").c_str(), 0755), 0);
    // ttyACM1 is made first, so opening ttyACM0 cannot be explained by the order of creation.
    ASSERT_EQ(symlink(acm1.slave().c_str(), dir.file("staging/ttyACM1").c_str()), 0);
    ASSERT_EQ(symlink(acm0.slave().c_str(), dir.file("staging/ttyACM0").c_str()), 0);

    OutputCapture out(1);
    // openUart blocks until a device appears, so it runs on its own thread while the test watches
    // its output.
    std::future<RET_E> opened = std::async(std::launch::async, [&] { return facade->openUart(); });
    EXPECT_TRUE(out.waitText("[]", 3000));
    const Clock::time_point first = Clock::now();
    EXPECT_TRUE(out.waitText("[][]", 3000));
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - first).count();
    // The time runs between two sightings of the output, not the prints themselves, so the bounds
    // leave room around one second.
    EXPECT_GE(ms, 800);
    EXPECT_LE(ms, 1500);
    // The controller was reset before the search.
    EXPECT_EQ(readWholeFile(dir.file("gpio/gpio106/value")), std::string("1\0", 2));
    EXPECT_EQ(readWholeFile(dir.file("gpio/export")), "106");
    // A zero wait only asks: a time-out means openUart is still searching.
    EXPECT_EQ(opened.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

    ASSERT_EQ(rename(dir.file("staging").c_str(), dir.file("dev").c_str()), 0);
    ASSERT_EQ(opened.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(opened.get(), RET_SUCCESS);
    const std::string printed = out.text();
    const std::regex expected("you are reset the STM32\n(\\[\\]){2,}\\[" + dir.file("dev/ttyACM0") +
                              "\\]");
    EXPECT_TRUE(std::regex_match(printed, expected)) << printed;

    const UART& uart = facade->getUart();
    ASSERT_TRUE(uart.isOpen());
    struct termios t;
    ASSERT_EQ(tcgetattr(uart.getFd(), &t), 0);
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200));
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (CSTOPB | PARENB), 0u);
    // 8N1 puts ten bits on the line for a character (start, eight data, stop), and 115200 / 10 =
    // 11520.
    EXPECT_EQ(uart.getCharsPerSec(), 11520);

    // The service talks on ttyACM0.
    FakeController controller0(acm0.master());
    controller0.setReply([](const std::string& l) { return l.empty() ? "" : "ok\n"; });
    EXPECT_EQ(facade->printSingleCmd("M5", 2), 0);
    // Two bytes were passed in; the newline that ends the command is added on the way.
    EXPECT_EQ(controller0.raw(), "M5\n");
    EXPECT_EQ(acm1.readMaster(16, 50), "");
}

}  // namespace
