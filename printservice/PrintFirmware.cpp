// The controller side of the print service: the reset through GPIO 106 and the firmware
// transfer of "pp.bin".
#define LOG_TAG "PrintService"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "GpioLine.h"
#include "Log.h"
#include "PrintService.h"
#include "Time.h"
#include "UART.h"

namespace {

const u32 kResetGpio = 106;
const char* const kFirmwareFile = "firmware.bin";
const char* const kImageFile = "pp.bin";
const u32 kChunkSize = 2048;

// An image that did not reach the controller whole, said under the update's name: the
// transfer is a step of the firmware update also where a command runs it.
void transferFailed(u32 line, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void transferFailed(u32 line, const char* fmt, ...) {
    char text[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    Log::print(LOG_TAG, line, "updateFirmware", LOG_ERROR, "%s", text);
}

}  // namespace

void PrintService::initGpio() {
    // Failures are ignored: exporting a line that is already exported fails harmlessly.
    GpioLine line(m_strGpioRoot, kResetGpio);
    line.exportLine();
    line.setOutput();
    int fd = line.openValue();
    GpioLine::writeValue(fd, true);
    if (fd >= 0) close(fd);
    printf("you are reset the STM32\n");
}

int PrintService::resetStm32() {
    initGpio();
    GpioLine line(m_strGpioRoot, kResetGpio);
    int fd = line.openValue();
    GpioLine::writeValue(fd, false);
    Time::sleep(Time(0, 500000));
    GpioLine::writeValue(fd, true);
    if (fd >= 0) close(fd);
    return 0;
}

int PrintService::updateFirmware(const void* data, u32 len) {
    printf("Now in the update firmware function\n");
    if (m_pUart.load() == nullptr) return 1;

    remove(kFirmwareFile);
    FILE* f = fopen(kFirmwareFile, "wbe");
    bool stored = f != nullptr;
    if (f != nullptr) {
        stored = len == 0 || fwrite(data, 1, len, f) == len;
        stored = (fclose(f) == 0) && stored;
    }
    if (stored) {
        printf("receive firmware successed!\n");
    } else {
        LOGE("cannot store %s: %s\n", kFirmwareFile, strerror(errno));
    }

    ScopedHold<ConversationLock> conv(m_conversation);
    UART* uart = m_pUart.load();
    if (uart == nullptr) return 1;
    return streamImageHeld(uart);
}

int PrintService::streamImageHeld(UART* uart) {
    printf("start update\n");
    FILE* image = fopen(kImageFile, "rbe");
    if (image == nullptr) {
        printf("open bin failed!\n");
        transferFailed(__LINE__, "cannot open %s: %s\n", kImageFile, strerror(errno));
        return 1;
    }
    sendCommandHeld("M21");
    char buf[kChunkSize];
    u32 total = 0;
    u32 lost = 0;  // bytes of chunks that the port took only in part
    for (;;) {
        memset(buf, 0, sizeof(buf));
        const size_t n = fread(buf, 1, sizeof(buf), image);
        if (n == 0) break;
        const int sent = uart->send(buf, static_cast<u32>(n), false);
        printf("you read %d and has send %d byte to stm32\n", static_cast<int>(n), sent);
        total += static_cast<u32>(n);
        if (sent < static_cast<int>(n)) {
            lost += static_cast<u32>(n) - static_cast<u32>(sent > 0 ? sent : 0);
        }
    }
    const bool unread = ferror(image) != 0;
    fclose(image);
    if (unread) transferFailed(__LINE__, "cannot read %s after %u bytes\n", kImageFile, total);
    if (lost > 0) {
        transferFailed(__LINE__, "%s: %u of %u bytes did not reach the controller\n", kImageFile,
                       lost, total);
    }
    return unread || lost > 0 ? 1 : 0;
}
