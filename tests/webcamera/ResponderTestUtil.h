// Helpers of the responder tests: a loopback server whose connections start one responder
// (made by the test's factory) when their first bytes arrive and stop and delete it in their
// destructor, as the camera connection does; blocking readers of the peer's bytes; and
// frame records with known bytes.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "IClient.h"
#include "SystemModule.h"
#include "VideoCapturer.h"
#include "VideoStreamProducer.h"
#include "videocapture/CaptureTestUtil.h"
#include "SendQueueTcpClient.h"
#include "TcpServer.h"
#include "TestUtil.h"
#include "VideoFrame.h"
#include "application/net/NetTestUtil.h"

using ResponderFactory = std::function<IClient*(SendQueueTcpClient*)>;

// What a server shares with its connections; a connection may outlive the server's derived
// part (the TcpServer base tears the last ones down), so they share it by reference count.
struct ResponderServerState {
    explicit ResponderServerState(ResponderFactory f) : factory(std::move(f)) {}
    ResponderFactory factory;
    std::atomic<int> alive{0};                       // connections in existence
    std::atomic<SendQueueTcpClient*> last{nullptr};  // newest started, null once gone
};

// Reads its request (any bytes), then starts the responder once; epoll thread only.
class ResponderConnection : public SendQueueTcpClient {
public:
    explicit ResponderConnection(std::shared_ptr<ResponderServerState> state)
        : m_state(std::move(state)) {
        ++m_state->alive;
    }
    ~ResponderConnection() override {
        SendQueueTcpClient* self = this;
        m_state->last.compare_exchange_strong(self, nullptr);
        if (m_pResponder != nullptr && m_pResponder->stop() == RET_SUCCESS) delete m_pResponder;
        --m_state->alive;
    }
    RET_E onRead(EPollEvent&) override {
        char buf[2048];
        u32 cap = sizeof(buf);
        u32 n = 0;
        if (m_socket.read(buf, &cap, &n) != 0) return RET_FAILED;
        if (n == 0 || m_pResponder != nullptr) return RET_SUCCESS;  // one request only
        m_pResponder = m_state->factory(this);
        const RET_E r = m_pResponder->start();
        m_state->last = this;
        return r;
    }

private:
    std::shared_ptr<ResponderServerState> m_state;
    IClient* m_pResponder = nullptr;  // owned
};

class ResponderServer : public TcpServer {
public:
    // sndBuf: the accepted sockets' send buffer (small to make a slow reader felt early).
    explicit ResponderServer(ResponderFactory factory, u32 sndBuf = 65536)
        : TcpServer("respondertest"),
          m_state(std::make_shared<ResponderServerState>(std::move(factory))),
          m_nSndBuf(sndBuf) {}
    ~ResponderServer() override {
        stop();
        uninit();
    }
    // Listens on 127.0.0.1 with a kernel-chosen port and starts the epoll thread.
    bool begin() {
        if (init(0, "127.0.0.1", m_nSndBuf, 65536) != RET_SUCCESS) return false;
        InetAddr addr;
        if (getListenAddr(addr) != 0) return false;
        m_nPort = addr.port;
        return start() == RET_SUCCESS;
    }
    // A connected client that has sent its request; rcvBuf > 0 shrinks its receive buffer.
    int request(int rcvBuf = 0) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (rcvBuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvBuf, sizeof(rcvBuf));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(m_nPort);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
            ::send(fd, "GET\r\n\r\n", 7, 0) != 7) {
            close(fd);
            return -1;
        }
        return fd;
    }
    int alive() const { return m_state->alive.load(); }
    // The newest connection whose responder has started (null once it is gone).
    SendQueueTcpClient* last() const { return m_state->last.load(); }

protected:
    TcpClient* createClient() override { return new ResponderConnection(m_state); }

private:
    std::shared_ptr<ResponderServerState> m_state;
    u32 m_nSndBuf;
    u16 m_nPort = 0;
};

// Reads from fd until exactly want bytes have arrived (never more), the peer closes, or the
// time-out passes; returns what arrived.
inline std::string readExactly(int fd, size_t want, int timeoutMs = 5000) {
    std::string got;
    char buf[65536];
    waitFor(
        [&] {
            while (got.size() < want) {
                const size_t room = std::min(sizeof(buf), want - got.size());
                ssize_t n = recv(fd, buf, room, MSG_DONTWAIT);
                if (n <= 0) return n == 0;  // 0: the peer closed
                got.append(buf, static_cast<size_t>(n));
            }
            return true;
        },
        timeoutMs);
    return got;
}

// Reads up to and including the first empty line (bounded by waitFor's time-out); what arrived.
inline std::string readHeadLines(int fd) {
    std::string got;
    waitFor([&] {
        char c;
        while (got.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT);
            if (n <= 0) return n == 0;
            got.push_back(c);
        }
        return true;
    });
    return got;
}

// True when the peer closes fd before any byte arrives, within the time-out.
inline bool closedWithoutAnswer(int fd, int timeoutMs = 5000) {
    bool bytes = false;
    const bool closed = waitFor(
        [&] {
            char c;
            ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT);
            if (n > 0) bytes = true;
            return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
        },
        timeoutMs);
    return closed && !bytes;
}

// A JPEG-coded frame record of length bytes, byte i = (seed + i), data offset 24.
inline PVENC_FRAME_T makeTestFrame(u32 length, u8 seed = 0, u32 format = VENC_FORMAT_JPEG,
                                   u32 width = 320, u32 height = 240) {
    auto* rec = static_cast<VENC_FRAME_T*>(malloc(VENC_FRAME_HEADER_SIZE + length));
    rec->length = length;
    rec->timestamp = 1;
    rec->format = format;
    rec->width = width;
    rec->height = height;
    for (u32 i = 0; i < length; ++i) rec->payload()[i] = static_cast<u8>(seed + i);
    PVENC_FRAME_T frame(rec);
    frame.setOffset(VENC_FRAME_HEADER_SIZE);
    return frame;
}

inline std::string payloadOf(const PVENC_FRAME_T& frame, u32 length) {
    return std::string(reinterpret_cast<const char*>(frame->payload()), length);
}

// A fresh directory under /tmp (no '.' in its name), removed with its files at the end.
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/respondertestXXXXXX";
        const char* d = mkdtemp(tmpl);
        m_strPath = d != nullptr ? d : "";
    }
    ~TempDir() {
        std::error_code ec;
        if (!m_strPath.empty()) std::filesystem::remove_all(m_strPath, ec);
    }
    const std::string& path() const { return m_strPath; }

private:
    std::string m_strPath;
};

inline bool writeFile(const std::string& path, const std::string& content) {
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = fwrite(content.data(), 1, content.size(), f) == content.size();
    return fclose(f) == 0 && ok;
}

inline bool readFile(const std::string& path, std::string& content) {
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    content.clear();
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) content.append(buf, n);
    fclose(f);
    return true;
}

// The system module running the capture on the fake camera for the length of a test.
class CaptureRunningTest : public FakeCameraTest {
protected:
    void SetUp() override {
        FakeCameraTest::SetUp();
        ASSERT_EQ(module->init(), RET_SUCCESS);
        ASSERT_EQ(module->start(), RET_SUCCESS);
        ASSERT_NE(producer(), nullptr);
    }
    void TearDown() override {
        if (module->getStatus() == MODULE_STATUS_STARTED) module->stop();
        if (module->getStatus() != MODULE_STATUS_UNINITED &&
            module->getStatus() != MODULE_STATUS_NONE) {
            module->uninit();
        }
        FakeCameraTest::TearDown();
    }
    VideoStreamProducer* producer() { return VideoCapturer::getInstance()->getProducer(0); }

    IModule* module = SystemModule::getInstance();
};
