// The serial port on a pseudo-terminal: raw mode and line parameters as the terminal settings
// show them, the refused values and their messages, reads bounded by the time-out, writes.
#include "UART.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <chrono>

#include "SerialTestUtil.h"

namespace {

class UARTTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!pty.ok()) GTEST_SKIP() << pty.why();
        ASSERT_TRUE(uart.open(pty.slave().c_str()));
    }
    void TearDown() override { uart.close(); }

    struct termios attr() {
        struct termios t;
        memset(&t, 0, sizeof(t));
        EXPECT_EQ(tcgetattr(uart.getFd(), &t), 0);
        return t;
    }

    speed_t outSpeed() {
        struct termios t = attr();
        return cfgetospeed(&t);
    }

    // Whether the pseudo-terminal drops the parity bit: set through the kernel's own call
    // (past any check of the C library), read back, and the settings restored.
    bool ptyDropsParity() {
        const int fd = uart.getFd();
        struct termios before;
        struct termios t;
        memset(&before, 0, sizeof(before));
        if (ioctl(fd, TCGETS, &before) != 0) return false;
        t = before;
        t.c_cflag |= PARENB;
        const bool set = ioctl(fd, TCSETS, &t) == 0;
        memset(&t, 0, sizeof(t));
        const bool dropped = set && ioctl(fd, TCGETS, &t) == 0 && (t.c_cflag & PARENB) == 0;
        ioctl(fd, TCSETS, &before);
        return dropped;
    }

    // Sets a parity that sends a parity bit (1 odd, 2 even) through setter. True when it was
    // set. False when the refusal is the pseudo-terminal's: it drops PARENB, and a C library
    // that reads the settings back (uClibc-ng's tcsetattr) reports that as a failure, which a
    // serial port, keeping the bit, never gives; the reason is kept for a skip at the test's
    // end. Any other refusal fails the test.
    template <typename Setter>
    bool parityBitSet(Setter setter) {
        if (setter()) return true;
        if (!ptyDropsParity()) {
            ADD_FAILURE() << "parity refused on a line that keeps the parity bit";
            return false;
        }
        ptyLimit =
            "the pseudo-terminal drops the parity bit and this C library's tcsetattr reports "
            "that as a failure (a serial port keeps it); the parity part is skipped";
        return false;
    }

    // Ends the test as skipped when a part was left out for the pseudo-terminal's limit.
    void skipIfPtyLimited() {
        if (!ptyLimit.empty()) GTEST_SKIP() << ptyLimit;
    }

    PtyPair pty;
    UART uart;
    std::string ptyLimit;  // why a part was skipped, or empty
};

TEST_F(UARTTest, OpenAppliesRawModeOnANonBlockingDescriptor) {
    EXPECT_TRUE(uart.isOpen());
    EXPECT_NE(fcntl(uart.getFd(), F_GETFL) & O_NONBLOCK, 0);
    struct termios t = attr();
    EXPECT_EQ(t.c_iflag, 0u);
    EXPECT_EQ(t.c_oflag & (OPOST | OLCUC | ONLCR | OCRNL | ONOCR | ONLRET), 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ECHOE | ISIG), 0u);
    EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD | HUPCL), static_cast<tcflag_t>(CLOCAL | CREAD | HUPCL));
    EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
    EXPECT_EQ(t.c_cc[VMIN], 1);
    EXPECT_EQ(t.c_cc[VTIME], 0);
}

TEST_F(UARTTest, SetParams115200_8N1) {
    ASSERT_TRUE(uart.setParams(115200, 8, 1, 0));
    struct termios t = attr();
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200));
    EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B115200));
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & CSTOPB, 0u);
    EXPECT_EQ(t.c_cflag & PARENB, 0u);
    EXPECT_EQ(t.c_iflag & INPCK, 0u);
    EXPECT_EQ(uart.getCharsPerSec(), 11520);
    EXPECT_EQ(uart.getSpeed(), 115200);
    EXPECT_EQ(uart.getDataBits(), 8);
    EXPECT_EQ(uart.getStopBits(), 1);
    EXPECT_EQ(uart.getParity(), 0);
    EXPECT_EQ(uart.txTimeMs(64), 5);
}

TEST_F(UARTTest, CharsPerSecondCountStartStopAndParityBits) {
    ASSERT_TRUE(uart.setParams(9600, 8, 2, 0));
    EXPECT_EQ(uart.getCharsPerSec(), 9600 / 11);
    if (parityBitSet([&] { return uart.setParams(9600, 8, 2, 1); })) {
        EXPECT_EQ(uart.getCharsPerSec(), 9600 / 12);
    }
    // Parity 3 and 4 send no parity bit but still count one.
    ASSERT_TRUE(uart.setParams(300, 8, 1, 3));
    EXPECT_EQ(uart.getCharsPerSec(), 300 / 11);
    skipIfPtyLimited();
}

TEST_F(UARTTest, SetParamsStopsAtTheFirstRefusedValue) {
    ASSERT_TRUE(uart.setParams(115200, 8, 1, 0));
    OutputCapture err(2);
    EXPECT_FALSE(uart.setParams(9600, 8, 0, 5));
    EXPECT_EQ(err.text(), "Unsupported stop bits(0)\n");  // parity is not reached
    EXPECT_EQ(uart.getSpeed(), 9600);
    EXPECT_EQ(uart.getCharsPerSec(), 11520);
}

TEST_F(UARTTest, EveryTableRateSetsItsSpeed) {
    const struct {
        int rate;
        speed_t constant;
    } rows[] = {{115200, B115200}, {57600, B57600}, {38400, B38400}, {19200, B19200}, {9600, B9600},
                {4800, B4800},     {2400, B2400},   {1200, B1200},   {300, B300}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.rate);
        ASSERT_TRUE(uart.setSpeed(r.rate));
        EXPECT_EQ(outSpeed(), r.constant);
        EXPECT_EQ(uart.getSpeed(), r.rate);
    }
}

TEST_F(UARTTest, RateOutsideTheTableKeepsTheLineSpeed) {
    ASSERT_TRUE(uart.setSpeed(19200));
    EXPECT_TRUE(uart.setSpeed(250000));
    EXPECT_EQ(outSpeed(), static_cast<speed_t>(B19200));
    EXPECT_EQ(uart.getSpeed(), 250000);
}

// A pseudo-terminal keeps 8 data bits and drops the parity bit, so the flag table of data bits
// and parity is checked on a settings record and the port only for what a pty keeps.
TEST(UARTFlagsTest, DataBitsSetTheCharacterSize) {
    const struct {
        int bits;
        bool ok;
        tcflag_t size;
    } rows[] = {{5, true, CS5}, {6, true, CS6},  {7, true, CS7},
                {8, true, CS8}, {4, false, CS8}, {9, false, CS8}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.bits);
        struct termios t;
        memset(&t, 0, sizeof(t));
        t.c_cflag = CS8 | CREAD;
        OutputCapture err(2);
        EXPECT_EQ(UART::applyDataBits(t, r.bits), r.ok);
        EXPECT_EQ(t.c_cflag & CSIZE, r.size);
        EXPECT_NE(t.c_cflag & CREAD, 0u);
        EXPECT_EQ(err.text(), "");
    }
}

TEST(UARTFlagsTest, StopBits) {
    const struct {
        int bits;
        bool ok;
        bool cstopb;
        const char* message;
    } rows[] = {{1, true, false, ""},
                {2, true, true, ""},
                {0, false, false, "Unsupported stop bits(0)\n"},
                {3, false, false, "Unsupported stop bits(3)\n"}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.bits);
        struct termios t;
        memset(&t, 0, sizeof(t));
        OutputCapture err(2);
        EXPECT_EQ(UART::applyStopBits(t, r.bits), r.ok);
        EXPECT_EQ((t.c_cflag & CSTOPB) != 0, r.cstopb);
        EXPECT_EQ(err.text(), r.message);
    }
}

TEST(UARTFlagsTest, ParityTable) {
    const struct {
        int parity;
        bool ok;
        bool parenb;
        bool parodd;
        bool inpck;
        bool markIgnoreKept;
    } rows[] = {{0, true, false, true, false, true}, {1, true, true, true, true, false},
                {2, true, true, false, true, false}, {3, true, false, true, true, true},
                {4, true, false, true, true, true},  {5, false, true, true, true, true},
                {-1, false, true, true, true, true}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.parity);
        // Start from parity set, odd, with every input flag that a row may change.
        struct termios t;
        memset(&t, 0, sizeof(t));
        t.c_cflag = PARENB | PARODD;
        t.c_iflag = INPCK | PARMRK | IGNPAR;
        OutputCapture err(2);
        EXPECT_EQ(UART::applyParity(t, r.parity), r.ok);
        EXPECT_EQ((t.c_cflag & PARENB) != 0, r.parenb);
        EXPECT_EQ((t.c_cflag & PARODD) != 0, r.parodd);
        EXPECT_EQ((t.c_iflag & INPCK) != 0, r.inpck);
        EXPECT_EQ((t.c_iflag & (PARMRK | IGNPAR)) == (PARMRK | IGNPAR), r.markIgnoreKept);
        EXPECT_EQ(err.text(), r.ok ? "" : "Unsupported parity\n");
    }
}

TEST_F(UARTTest, DataBitsOnThePort) {
    ASSERT_TRUE(uart.setDataBits(8));
    EXPECT_EQ(attr().c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(uart.getDataBits(), 8);
    OutputCapture err(2);
    EXPECT_FALSE(uart.setDataBits(9));
    EXPECT_EQ(err.text(), "");
    EXPECT_EQ(uart.getDataBits(), 8);
}

TEST_F(UARTTest, StopBitsOnThePort) {
    ASSERT_TRUE(uart.setStopBits(2));
    EXPECT_NE(attr().c_cflag & CSTOPB, 0u);
    EXPECT_EQ(uart.getStopBits(), 2);
    ASSERT_TRUE(uart.setStopBits(1));
    EXPECT_EQ(attr().c_cflag & CSTOPB, 0u);
    OutputCapture err(2);
    EXPECT_FALSE(uart.setStopBits(0));
    EXPECT_EQ(err.text(), "Unsupported stop bits(0)\n");
    EXPECT_EQ(uart.getStopBits(), 1);
}

TEST_F(UARTTest, ParityOnThePort) {
    if (parityBitSet([&] { return uart.setParity(2); })) {
        EXPECT_NE(attr().c_iflag & INPCK, 0u);
        EXPECT_EQ(uart.getParity(), 2);
    }
    ASSERT_TRUE(uart.setParity(0));
    EXPECT_EQ(attr().c_iflag & INPCK, 0u);
    EXPECT_EQ(attr().c_cflag & PARENB, 0u);
    EXPECT_EQ(uart.getParity(), 0);
    skipIfPtyLimited();
}

TEST_F(UARTTest, ParityThreeAndFourKeepTheInputFlags) {
    // The input flags that parity 1 sets are what 3 and 4 keep; set them through the settings
    // record where the pseudo-terminal refuses parity 1 itself.
    if (!parityBitSet([&] { return uart.setParity(1); })) {
        struct termios t = attr();
        t.c_iflag |= INPCK;
        ASSERT_EQ(tcsetattr(uart.getFd(), TCSANOW, &t), 0);
        ptyLimit.clear();
    }
    ASSERT_TRUE(uart.setParity(3));
    struct termios t = attr();
    EXPECT_EQ(t.c_cflag & PARENB, 0u);
    EXPECT_NE(t.c_iflag & INPCK, 0u);
}

TEST_F(UARTTest, UnsupportedParityPrintsItsText) {
    OutputCapture err(2);
    EXPECT_FALSE(uart.setParity(5));
    EXPECT_EQ(err.text(), "Unsupported parity\n");
    EXPECT_EQ(uart.getParity(), 0);
}

TEST_F(UARTTest, RecvOnASilentLineReturnsZeroAfterTheTimeOut) {
    char buf[16] = {0};
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(uart.recv(buf, sizeof(buf), Time(0, 200000)), 0);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - begin)
                        .count();
    EXPECT_GE(ms, 190);
    EXPECT_LT(ms, 1500);
}

TEST_F(UARTTest, RecvReturnsTheBytesThatArrived) {
    ASSERT_EQ(write(pty.master(), "abc", 3), 3);
    char buf[16] = {0};
    EXPECT_EQ(uart.recv(buf, sizeof(buf), Time(2, 0)), 3);
    EXPECT_STREQ(buf, "abc");
}

TEST_F(UARTTest, RecvReadsOnceAtMostLenBytes) {
    ASSERT_EQ(write(pty.master(), "abcdef", 6), 6);
    char buf[16] = {0};
    EXPECT_EQ(uart.recv(buf, 4, Time(2, 0)), 4);
    EXPECT_STREQ(buf, "abcd");
    memset(buf, 0, sizeof(buf));
    EXPECT_EQ(uart.recv(buf, 4, Time(2, 0)), 2);
    EXPECT_STREQ(buf, "ef");
}

TEST_F(UARTTest, SendWritesTheBytes) {
    EXPECT_EQ(uart.send("M5\n", 3, false), 3);
    EXPECT_EQ(pty.readMaster(3, 2000), "M5\n");
}

TEST_F(UARTTest, SendOfNothingWritesNothing) {
    EXPECT_EQ(uart.send("x", 0, false), 0);
    EXPECT_EQ(pty.readMaster(1, 50), "");
}

TEST_F(UARTTest, DrainWithoutALineStatusRegisterFails) {
    // A pseudo-terminal has no line status register: the bytes go out, the drain wait fails.
    ASSERT_TRUE(uart.setParams(115200, 8, 1, 0));
    EXPECT_EQ(uart.send("abc", 3, true), -1);
    EXPECT_EQ(pty.readMaster(3, 2000), "abc");
}

TEST_F(UARTTest, TransmitTimeRoundsCharactersUpAndMillisecondsDown) {
    EXPECT_EQ(uart.txTimeMs(64), 0);  // no rate before setParams
    ASSERT_TRUE(uart.setParams(115200, 8, 1, 0));
    EXPECT_EQ(uart.txTimeMs(0), 0);
    EXPECT_EQ(uart.txTimeMs(2048), 177);
    ASSERT_TRUE(uart.setParams(9600, 8, 1, 0));
    // ((10 * 8 + 7) * 1000) / (8 * 960) at 960 characters a second.
    EXPECT_EQ(uart.txTimeMs(10), 11);
    EXPECT_EQ(uart.txTimeMs(1), 1);
}

TEST_F(UARTTest, PrintAttrShowsTheFlagWords) {
    OutputCapture out(1);
    uart.printAttr();
    struct termios t = attr();
    char expected[160];
    snprintf(expected, sizeof(expected),
             "getattr,c_iflag=0x%x,c_oflag=0x%x,c_cflag=0x%x,c_lflag=0x%x\n",
             static_cast<unsigned>(t.c_iflag), static_cast<unsigned>(t.c_oflag),
             static_cast<unsigned>(t.c_cflag), static_cast<unsigned>(t.c_lflag));
    EXPECT_EQ(out.text(), expected);
}

TEST(UARTClosedTest, OpenOfAMissingPathFails) {
    UART uart;
    EXPECT_FALSE(uart.open("/nonexistent/ttyACM0"));
    EXPECT_FALSE(uart.isOpen());
    EXPECT_EQ(uart.getFd(), -1);
    uart.close();  // nothing to close
    EXPECT_EQ(uart.getFd(), -1);
}

TEST(UARTClosedTest, OpenWithoutArgumentUsesTheDevicePath) {
    PtyPair pty;
    if (!pty.ok()) GTEST_SKIP() << pty.why();
    UART uart;
    uart.setDevice(pty.slave());
    ASSERT_TRUE(uart.open());
    EXPECT_TRUE(uart.isOpen());
    uart.close();
    EXPECT_FALSE(uart.isOpen());
}

TEST(UARTClosedTest, RawModeOnANonTerminalFails) {
    UART uart;
    OutputCapture err(2);
    EXPECT_FALSE(uart.open("/dev/null"));
    EXPECT_NE(err.text().find("getattr error"), std::string::npos);
    uart.close();
}

TEST(UARTClosedTest, DefaultsBeforeAnySetting) {
    UART uart;
    EXPECT_EQ(uart.getSpeed(), 9600);
    EXPECT_EQ(uart.getDataBits(), 7);
    EXPECT_EQ(uart.getStopBits(), 0);
    EXPECT_EQ(uart.getParity(), 0);
    EXPECT_EQ(uart.getCharsPerSec(), 0);
}

}  // namespace
