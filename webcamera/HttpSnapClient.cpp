#define LOG_TAG "webcamera/HttpSnapClient"

#include "HttpSnapClient.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <mutex>

#include "HttpAnswerBuffer.h"
#include "Log.h"
#include "SendQueueTcpClient.h"
#include "ServiceStats.h"
#include "SystemModule.h"
#include "VideoFrame.h"

const char HttpSnapClient::DEFAULT_DIR[] = "/tmp/run/mountd/mmcblk0p1/vellum-server/camera/";

namespace {

const char kHeaderFormat[] =
    "HTTP/1.0 200 OK\r\n"
    "Connection: close\r\n"
    "Server: MJPG-Streamer/0.2\r\n"
    "Cache-Control: no-store, no-cache, must-revalidate, pre-check=0, post-check=0, "
    "max-age=0\r\n"
    "Pragma: no-cache\r\n"
    "Expires: Mon, 3 Jan 2000 12:34:56 GMT\r\n"
    "Content-type: image/jpeg\r\n"
    "Content-Length: %u\r\n"
    "X-Timestamp: %ld.%06ld\r\n"
    "Filename: %s\r\n"
    "\r\n";

std::mutex g_mtxDir;  // guards directory()
std::string& directory() {
    static std::string dir = HttpSnapClient::DEFAULT_DIR;
    return dir;
}

// Numbers the temporary files of this process, so that two saves never share one.
std::atomic<u32> g_nTempCounter{0};

// Writes all len bytes, going on after short writes and interrupted calls.
bool writeAll(int fd, const u8* data, u32 len) {
    while (len > 0) {
        const ssize_t n = write(fd, data, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        len -= static_cast<u32>(n);
    }
    return true;
}

bool isNoSpace(int err) {
    return err == ENOSPC || err == EDQUOT;
}

SystemModule* facade() {
    return dynamic_cast<SystemModule*>(SystemModule::getInstance());
}

}  // namespace

void HttpSnapClient::setDirectory(const std::string& dir) {
    std::lock_guard<std::mutex> lk(g_mtxDir);
    directory() = dir;
}

std::string HttpSnapClient::getDirectory() {
    std::lock_guard<std::mutex> lk(g_mtxDir);
    return directory();
}

HttpSnapClient::HttpSnapClient(SendQueueTcpClient* connection, u32 stream, const char* fileName,
                               bool correction)
    : m_pConn(connection),
      m_consumer(this, &HttpSnapClient::onSnapFrameEvent, stream),
      m_strFileName(fileName != nullptr ? fileName : ""),
      m_bCorrection(correction ? 1 : 0),
      m_strDir(getDirectory()),
      m_bRegistered(false) {}

HttpSnapClient::~HttpSnapClient() {
    if (m_bRegistered) HttpSnapClient::stop();  // this class's own stop: no dynamic binding here
}

i32 HttpSnapClient::formatAnswerHeader(SafePointer_C<char>& out, u32 length, long sec, long usec,
                                       const std::string& fileName) {
    return formatAnswerBuffer(out, HEADER_SIZE, kHeaderFormat, length, sec, usec, fileName.c_str());
}

RET_E HttpSnapClient::start() {
    // The header is never cut: a name that cannot fit beside the largest length and time the
    // header can carry gets no answer at all (the connection is closed, as for a refused file).
    const int worst =
        snprintf(nullptr, 0, kHeaderFormat, UINT_MAX, LONG_MIN, 999999L, m_strFileName.c_str());
    if (worst < 0 || static_cast<u32>(worst) >= HEADER_SIZE) {
        LOGD("file name of %zu bytes too long for the answer header\n", m_strFileName.size());
        return RET_FAILED;
    }
    SystemModule* module = facade();
    if (module != nullptr) {
        module->registerConsumer(&m_consumer);  // refused: no frame, no answer
        m_bRegistered = true;
        ServiceStats::instance().snapStarted();
    }
    return RET_SUCCESS;
}

RET_E HttpSnapClient::stop() {
    SystemModule* module = facade();
    if (module != nullptr) module->cancelConsumer(&m_consumer);
    if (m_bRegistered) ServiceStats::instance().snapStopped();
    m_bRegistered = false;
    return RET_SUCCESS;
}

int HttpSnapClient::onSnapFrameEvent(Event& e) {
    VideoFrameEvent& event = static_cast<VideoFrameEvent&>(e);
    if (event.m_pFrame == nullptr || event.m_pFrame->isEmpty()) return 0;
    // Nothing is answered while an earlier answer still waits (the item being written aside).
    if (m_pConn->getQueueSize() != 0) return 0;

    const PVENC_FRAME_T& captured = *event.m_pFrame;
    PVENC_FRAME_T corrected;
    if (m_bCorrection) {
        SystemModule* module = facade();
        // Without the plug-in, or when its correction fails, corrected shares the captured
        // record; a correction that yields an empty picture leaves it empty.
        if (module != nullptr) module->undistortFrame(captured, corrected);
    }
    const PVENC_FRAME_T& answer = corrected.isEmpty() ? captured : corrected;

    timeval now;
    gettimeofday(&now, nullptr);
    SafePointer_C<char> header;
    const i32 len = formatAnswerHeader(header, answer->length, static_cast<long>(now.tv_sec),
                                       static_cast<long>(now.tv_usec), m_strFileName);
    if (len > 0) {
        m_pConn->send(header, static_cast<u32>(len));
        m_pConn->send(SafePointer_C<char>(answer), answer->length);  // shared, not copied
    }

    save(*captured.get());
    return 0;
}

void HttpSnapClient::save(const VENC_FRAME_T& frame) {
    if (access(m_strDir.c_str(), F_OK) != 0 || access(m_strDir.c_str(), W_OK) != 0) return;
    if (m_strFileName.find('/') != std::string::npos || m_strFileName == "." ||
        m_strFileName == "..") {
        return;
    }
    // A path that does not fit is not saved: never under a cut name.
    char path[PATH_SIZE];
    const int n = snprintf(path, sizeof(path), "%s/%s", m_strDir.c_str(), m_strFileName.c_str());
    if (n < 0 || static_cast<u32>(n) >= sizeof(path)) return;

    // The picture is written whole under a temporary name beside the final one, flushed to the
    // card and only then renamed over the final name: a reader finds the previous picture or
    // the new one, never a part, and a save that cannot be completed leaves the previous one.
    // The temporary name is hidden (a leading dot), holds the process id and a counter, and is
    // longer than any name whose path fits PATH_SIZE, so no snapshot name can ever be it.
    char temp[PATH_SIZE + TEMP_NAME_SIZE];
    const int t = snprintf(temp, sizeof(temp), "%s/.%d.%0*u.part", m_strDir.c_str(),
                           static_cast<int>(getpid()), static_cast<int>(PATH_SIZE),
                           g_nTempCounter.fetch_add(1));
    if (t < 0 || static_cast<u32>(t) >= sizeof(temp)) return;

    const int fd = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        // A card without room for one more entry is reported like one without room for data.
        if (isNoSpace(errno)) noSpace(path);
        return;
    }
    // A full card may show only when the data reaches it: the sync and the close count too.
    // The sync also keeps a power cut from leaving the renamed name without its data.
    bool whole = writeAll(fd, frame.payload(), frame.length) && fsync(fd) == 0;
    whole = close(fd) == 0 && whole;
    if (!whole) {
        unlink(temp);
        noSpace(path);
        return;
    }
    if (rename(temp, path) != 0) {
        const int err = errno;
        unlink(temp);
        // Any other refusal (the name is a folder, say) is skipped silently, as a final name
        // that cannot be opened always was.
        if (isNoSpace(err)) noSpace(path);
    }
}

void HttpSnapClient::noSpace(const char* path) {
    // Said under the frame callback's name: the save is one of its steps.
    Log::print(LOG_TAG, __LINE__, "onSnapFrameEvent", LOG_DEBUG,
               "Save %s : TF-Card has no enough space !!!\n", path);
}
