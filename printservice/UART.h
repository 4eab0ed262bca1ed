// The serial link to the motion controller: a terminal device in raw mode with settable line
// parameters, a write that can wait until the bytes have left the port, and a read bounded by a
// time-out. Takes no lock: callers that share one port between threads serialise their
// conversations themselves (the print service does).
#pragma once

#include <termios.h>

#include <string>

#include "Time.h"
#include "Types.h"

class UART {
public:
    UART() = default;
    // Does not close the descriptor; the owner calls close().
    virtual ~UART() {}
    UART(const UART&) = delete;
    UART& operator=(const UART&) = delete;

    void setDevice(const std::string& path) { m_strDev = path; }
    // Opens the stored device path.
    bool open() { return open(m_strDev.c_str()); }
    // Opens path read-write without becoming its controlling terminal, makes the descriptor
    // non-blocking and applies raw mode; false when the open or raw mode fails. An open
    // descriptor is not closed first: the caller closes.
    bool open(const char* path);
    // Closes an open descriptor; nothing when closed.
    void close();
    bool isOpen() const { return m_nFd != -1; }
    int getFd() const { return m_nFd; }

    // Raw mode: no translation, no echo, no signals, no flow control, reads return from 1 byte.
    bool setRaw();
    // Speed, data bits, stop bits and parity in this order, stopping at the first failure;
    // then the characters per second of the line.
    bool setParams(int speed, int dataBits, int stopBits, int parity);

    // One of 115200, 57600, 38400, 19200, 9600, 4800, 2400, 1200, 300 sets the line speed; any
    // other rate leaves the line as it is. Both store the rate and return true.
    bool setSpeed(int speed);
    int getSpeed() const { return m_nSpeed; }
    // 5 to 8; other values are refused without a message.
    bool setDataBits(int bits);
    int getDataBits() const { return m_nDataBits; }
    // 1 or 2; other values print "Unsupported stop bits(%d)" to standard error.
    bool setStopBits(int bits);
    int getStopBits() const { return m_nStopBits; }
    // 0 none, 1 odd, 2 even, 3 and 4 no parity bit with the input flags kept; other values
    // print "Unsupported parity" to standard error.
    bool setParity(int parity);
    int getParity() const { return m_nParity; }
    int getCharsPerSec() const { return m_nCharsPerSec; }

    // true: blocking descriptor (status flags 0); false: O_NONBLOCK. Returns 0.
    int setBlock(bool block);

    // Writes all len bytes (a write that returns less than 1 ends early) and fsyncs. With drain,
    // also waits until the transmitter is empty (two waits of the transmit time at most).
    // The count written, or -1 when the line status cannot be read.
    int send(const char* buf, u32 len, bool drain);
    // Waits at most timeout for data and reads once, at most len bytes: the count read, 0 after
    // the time-out, or the negative result of a failed read.
    int recv(char* buf, u32 len, const Time& timeout);

    void flushInput();
    void flushOutput();
    void flushIO();
    // The four flag words of the current settings, on standard output.
    void printAttr();

    // Milliseconds that n bytes take on the line at the rate set by setParams; 0 before that.
    int txTimeMs(u32 n) const;

    // The flag changes of one line parameter on a settings record, as the setters apply them;
    // false (with the setter's message) for a value that is not supported.
    static bool applyDataBits(struct termios& opt, int bits);
    static bool applyStopBits(struct termios& opt, int bits);
    static bool applyParity(struct termios& opt, int parity);

private:
    std::string m_strDev;
    int m_nSpeed = 9600;
    int m_nDataBits = 7;
    int m_nStopBits = 0;
    int m_nParity = 0;
    int m_nFd = -1;
    int m_nCharsPerSec = 0;
};
