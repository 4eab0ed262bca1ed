#define LOG_TAG "UART"

#include "UART.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Log.h"
#include "Utils.h"

namespace {

struct SpeedEntry {
    int rate;
    speed_t constant;
};

const SpeedEntry kSpeeds[] = {
    {115200, B115200}, {57600, B57600}, {38400, B38400}, {19200, B19200}, {9600, B9600},
    {4800, B4800},     {2400, B2400},   {1200, B1200},   {300, B300},
};

}  // namespace

bool UART::open(const char* path) {
    if (path == nullptr) return false;
    int fd = ::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    m_nFd = fd;
    setBlock(false);
    return setRaw();
}

void UART::close() {
    if (m_nFd == -1) return;
    ::close(m_nFd);
    m_nFd = -1;
}

bool UART::setRaw() {
    struct termios opt;
    if (tcgetattr(m_nFd, &opt) != 0) {
        perror("getattr error");
        return false;
    }
    tcflush(m_nFd, TCIOFLUSH);
    opt.c_cflag |= CLOCAL | CREAD | HUPCL;
    opt.c_cflag &= ~CRTSCTS;
    opt.c_oflag &= ~(OPOST | OLCUC | ONLCR | OCRNL | ONOCR | ONLRET);
    opt.c_lflag &= ~(ICANON | ECHO | ECHOE | ISIG);
    opt.c_cc[VTIME] = 0;
    opt.c_cc[VMIN] = 1;
    opt.c_iflag = 0;
    tcflush(m_nFd, TCIOFLUSH);
    if (tcsetattr(m_nFd, TCSANOW, &opt) != 0) {
        perror("setattr error");
        return false;
    }
    return true;
}

bool UART::setParams(int speed, int dataBits, int stopBits, int parity) {
    if (!setSpeed(speed)) return false;
    if (!setDataBits(dataBits)) return false;
    if (!setStopBits(stopBits)) return false;
    if (!setParity(parity)) return false;
    m_nCharsPerSec = speed / (dataBits + 1 + stopBits + (parity != 0 ? 1 : 0));
    return true;
}

bool UART::setSpeed(int speed) {
    struct termios opt;
    if (tcgetattr(m_nFd, &opt) != 0) {
        perror("SetupSerial 1");
        return false;
    }
    for (const SpeedEntry& e : kSpeeds) {
        if (e.rate != speed) continue;
        tcflush(m_nFd, TCIOFLUSH);
        cfsetispeed(&opt, e.constant);
        cfsetospeed(&opt, e.constant);
        tcflush(m_nFd, TCIOFLUSH);
        if (tcsetattr(m_nFd, TCSANOW, &opt) != 0) {
            perror("tcsetattr fd1");
            return false;
        }
        tcflush(m_nFd, TCIOFLUSH);
        break;
    }
    // A rate outside the table keeps the line's speed; it is still the rate asked for.
    m_nSpeed = speed;
    return true;
}

namespace {

// Discards pending input and applies opt at once; "SetupSerial 3" on failure.
bool applyLineSetting(int fd, const struct termios& opt) {
    tcflush(fd, TCIFLUSH);
    if (tcsetattr(fd, TCSANOW, &opt) != 0) {
        perror("SetupSerial 3");
        return false;
    }
    return true;
}

}  // namespace

bool UART::applyDataBits(struct termios& opt, int bits) {
    tcflag_t size;
    switch (bits) {
        case 5:
            size = CS5;
            break;
        case 6:
            size = CS6;
            break;
        case 7:
            size = CS7;
            break;
        case 8:
            size = CS8;
            break;
        default:
            return false;
    }
    opt.c_cflag = (opt.c_cflag & ~CSIZE) | size;
    return true;
}

bool UART::applyStopBits(struct termios& opt, int bits) {
    switch (bits) {
        case 1:
            opt.c_cflag &= ~CSTOPB;
            return true;
        case 2:
            opt.c_cflag |= CSTOPB;
            return true;
        default:
            fprintf(stderr, "Unsupported stop bits(%d)\n", bits);
            return false;
    }
}

bool UART::applyParity(struct termios& opt, int parity) {
    switch (parity) {
        case 0:
            opt.c_cflag &= ~PARENB;
            opt.c_iflag &= ~INPCK;
            return true;
        case 1:
            opt.c_cflag |= PARENB | PARODD;
            opt.c_iflag |= INPCK;
            opt.c_iflag &= ~(PARMRK | IGNPAR);
            return true;
        case 2:
            opt.c_cflag |= PARENB;
            opt.c_cflag &= ~PARODD;
            opt.c_iflag |= INPCK;
            opt.c_iflag &= ~(PARMRK | IGNPAR);
            return true;
        case 3:
        case 4:
            opt.c_cflag &= ~PARENB;
            return true;
        default:
            fputs("Unsupported parity\n", stderr);
            return false;
    }
}

bool UART::setDataBits(int bits) {
    struct termios opt;
    if (tcgetattr(m_nFd, &opt) != 0) {
        perror("SetupSerial 1");
        return false;
    }
    if (!applyDataBits(opt, bits) || !applyLineSetting(m_nFd, opt)) return false;
    m_nDataBits = bits;
    return true;
}

bool UART::setStopBits(int bits) {
    struct termios opt;
    if (tcgetattr(m_nFd, &opt) != 0) {
        perror("SetupSerial 1");
        return false;
    }
    if (!applyStopBits(opt, bits) || !applyLineSetting(m_nFd, opt)) return false;
    m_nStopBits = bits;
    return true;
}

bool UART::setParity(int parity) {
    struct termios opt;
    if (tcgetattr(m_nFd, &opt) != 0) {
        perror("SetupSerial 1");
        return false;
    }
    if (!applyParity(opt, parity) || !applyLineSetting(m_nFd, opt)) return false;
    m_nParity = parity;
    return true;
}

int UART::setBlock(bool block) {
    fcntl(m_nFd, F_SETFL, block ? 0 : O_NONBLOCK);
    return 0;
}

int UART::send(const char* buf, u32 len, bool drain) {
    u32 written = 0;
    while (written < len) {
        ssize_t n = ::write(m_nFd, buf + written, len - written);
        if (n < 1) {
            printf("nWriteLength:%d\n", static_cast<int>(n));
            break;
        }
        written += static_cast<u32>(n);
    }
    fsync(m_nFd);
    if (drain) {
        for (int i = 0; i < 2; ++i) {
            const int ms = txTimeMs(len);
            Time::sleep(Time(ms / 1000, (ms % 1000) * 1000));
            int lsr = 0;
            if (ioctlRetry(m_nFd, TIOCSERGETLSR, &lsr) == -1) {
                Log::print(LOG_TAG, __LINE__, "send", LOG_DEBUG, "error: %s\n", strerror(errno));
                return -1;
            }
            if (lsr & TIOCSER_TEMT) break;
        }
    }
    return static_cast<int>(written);
}

int UART::recv(char* buf, u32 len, const Time& timeout) {
    const Time start = Time::now();
    const Time elapsed = Time::now() - start;
    if (elapsed > timeout) return 0;
    const Time rest = timeout - elapsed;
    if (!waitFdReadable(m_nFd, rest.sec, rest.usec)) return 0;
    return static_cast<int>(::read(m_nFd, buf, len));
}

void UART::flushInput() {
    tcflush(m_nFd, TCIFLUSH);
}

void UART::flushOutput() {
    tcflush(m_nFd, TCOFLUSH);
}

void UART::flushIO() {
    tcflush(m_nFd, TCIOFLUSH);
}

void UART::printAttr() {
    struct termios opt;
    memset(&opt, 0, sizeof(opt));
    tcgetattr(m_nFd, &opt);
    printf("getattr,c_iflag=0x%x,c_oflag=0x%x,c_cflag=0x%x,c_lflag=0x%x\n",
           static_cast<unsigned>(opt.c_iflag), static_cast<unsigned>(opt.c_oflag),
           static_cast<unsigned>(opt.c_cflag), static_cast<unsigned>(opt.c_lflag));
}

int UART::txTimeMs(u32 n) const {
    const long long d = m_nDataBits;
    const long long c = m_nCharsPerSec;
    // Before setParams the rate is unknown; a zero divisor would end the process.
    if (d <= 0 || c <= 0) return 0;
    return static_cast<int>(((static_cast<long long>(n) * 8 + d - 1) * 1000) / (d * c));
}
