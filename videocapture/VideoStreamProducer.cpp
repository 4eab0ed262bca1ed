#define LOG_TAG "videocapture/VideoStreamProducer"

#include "VideoStreamProducer.h"

#include <algorithm>
#include <cstdio>
#include <typeinfo>

#include "Log.h"
#include "ServiceStats.h"
#include "Thread.h"
#include "ThreadCheck.h"
#include "Time.h"
#include "V4L2.h"

namespace {

// The producer whose hand-out runs on this thread (it holds that producer's consumer mutex).
thread_local const VideoStreamProducer* t_handingOut = nullptr;

// The consumer as a VideoConsumer; anything else is a programming error.
VideoConsumer& asVideoConsumer(IConsumer* consumer) {
    if (consumer == nullptr) throw std::bad_cast();
    return dynamic_cast<VideoConsumer&>(*consumer);
}

}  // namespace

VideoStreamProducer::VideoStreamProducer()
    : m_nStream(0),
      m_mtxConsumers(MUTEX_TYPE_ERRORCHECK),
      m_bCompact(false),
      m_pThread(nullptr),
      m_v4l2(nullptr),
      m_bRunning(false),
      m_bInited(false),
      m_bReopening(false) {}

VideoStreamProducer::~VideoStreamProducer() {
    uninit();
}

RET_E VideoStreamProducer::init(const u32* stream) {
    m_nStream = *stream;
    if (m_bInited) return RET_SUCCESS;
    m_v4l2 = new V4L2();
    // A device that cannot be set up now is reopened by the capture passes; until then the
    // size asked for is the one reported.
    m_v4l2->init(&m_nStream);
    noteFormat();
    char name[32];
    snprintf(name, sizeof(name), "videocapture%u", m_nStream);
    m_pThread = new Thread(&VideoStreamProducer::dispatchThread, this, name, 0, 0, 0, false);
    m_bInited = true;
    return RET_SUCCESS;
}

RET_E VideoStreamProducer::start() {
    if (m_bInited && !m_bRunning) {
        // Without its thread nothing would ever be captured: the start fails instead.
        const int err = m_pThread->getCreateError();
        if (err != 0) {
            LOGE("capture thread of stream %u was not created, error(%d)\n", m_nStream, err);
            return RET_FAILED;
        }
        m_v4l2->streamOn();
        m_pThread->start();
        m_bRunning = true;
    }
    return RET_SUCCESS;
}

RET_E VideoStreamProducer::stop() {
    if (m_bRunning) {
        m_pThread->stop();
        m_v4l2->streamOff();
        m_bRunning = false;
        ServiceStats::instance().cameraGone();  // the capture thread has stopped counting
    }
    return RET_SUCCESS;
}

RET_E VideoStreamProducer::uninit() {
    if (m_bInited) {
        delete m_pThread;
        m_pThread = nullptr;
        m_bRunning = false;
        if (m_v4l2 != nullptr) {
            m_v4l2->uninit();
            delete m_v4l2;
            m_v4l2 = nullptr;
        }
        m_bReopening = false;
        m_bInited = false;
        ServiceStats::instance().cameraGone();
    }
    return RET_SUCCESS;
}

int32_t VideoStreamProducer::dispatchThread() {
    CAMERA_CHECK_THREAD(onCaptureThreadOrParked());
    PVENC_FRAME_T frame;
    const RET_E ret = m_v4l2->getVideoStream(frame, FRAME_WAIT_MS);
    if (ret == RET_SUCCESS) {
        ServiceStats::instance().frameCaptured();
        // The frame goes out only once its driver buffer is queued again; a buffer that cannot
        // go back leaves the device one buffer short, so it is reopened instead.
        if (m_v4l2->releaseVideoStream() == RET_SUCCESS) {
            handOut(frame);
            Time::sleep(Time(0, 10000));
        } else {
            recover();
        }
    } else if (ret == RET_TIMEOUT) {
        Time::sleep(Time(0, 20000));
    } else if (ret != RET_AGAIN) {
        recover();
    }
    return 0;  // the frame handle is released here unless a consumer kept a copy
}

void VideoStreamProducer::recover() {
    if (!m_bReopening) {
        ServiceStats::instance().cameraGone();  // offline until a frame comes again
        m_v4l2->streamOff();
        m_v4l2->uninit();
        Time::sleep(Time(1, 0));
        m_bReopening = true;
    }
    if (m_v4l2->init(&m_nStream) != RET_SUCCESS) {
        Time::sleep(Time(1, 0));
        return;
    }
    if (m_v4l2->streamOn() != RET_SUCCESS) {
        m_v4l2->uninit();
        Time::sleep(Time(1, 0));
        return;
    }
    m_bReopening = false;
    noteFormat();
    Time::sleep(Time(0, 500000));
}

bool VideoStreamProducer::onCaptureThreadOrParked() const {
    return m_pThread == nullptr || !m_pThread->isRunning() || m_pThread->isCurrent();
}

void VideoStreamProducer::noteFormat() {
    // The size the driver agreed to; the rate is the one asked for (the device does not say
    // which rate it granted).
    ServiceStats::instance().setFormat(m_v4l2->getWidth(), m_v4l2->getHeight(), V4L2::FRAME_RATE);
}

void VideoStreamProducer::handOut(PVENC_FRAME_T& frame) {
    CAMERA_CHECK_THREAD(onCaptureThreadOrParked());
    m_mtxConsumers.lock();
    t_handingOut = this;
    // Consumers registered during the hand-out (by a consumer itself) start with the next frame.
    const size_t count = m_consumers.size();
    for (size_t i = 0; i < count; ++i) {
        IConsumer* consumer = m_consumers[i];
        if (consumer == nullptr || frame.isEmpty()) continue;
        if (dynamic_cast<VideoConsumer*>(consumer) == nullptr) continue;
        VideoFrameEvent event(m_nStream, &frame);
        consumer->consume(event);
    }
    if (m_bCompact) {
        m_consumers.erase(std::remove(m_consumers.begin(), m_consumers.end(), nullptr),
                          m_consumers.end());
        m_bCompact = false;
    }
    t_handingOut = nullptr;
    m_mtxConsumers.unlock();
}

bool VideoStreamProducer::lockConsumers() {
    if (t_handingOut == this) return false;
    m_mtxConsumers.lock();
    return true;
}

RET_E VideoStreamProducer::registerConsumer(IConsumer* consumer) {
    VideoConsumer& video = asVideoConsumer(consumer);
    const bool unlock = lockConsumers();
    RET_E ret = RET_FAILED;
    if (std::find(m_consumers.begin(), m_consumers.end(), consumer) != m_consumers.end()) {
        LOGD("consumer is already in list.\n");
    } else {
        m_consumers.push_back(consumer);
        const size_t n =
            m_consumers.size() - std::count(m_consumers.begin(), m_consumers.end(), nullptr);
        LOGD("add video consumer, stream=%d, Total consumer num=%d\n",
             static_cast<int>(video.getStream()), static_cast<int>(n));
        ret = RET_SUCCESS;
    }
    if (unlock) m_mtxConsumers.unlock();
    return ret;
}

RET_E VideoStreamProducer::cancelConsumer(IConsumer* consumer) {
    VideoConsumer& video = asVideoConsumer(consumer);
    const bool unlock = lockConsumers();
    RET_E ret = RET_FAILED;
    auto it = std::find(m_consumers.begin(), m_consumers.end(), consumer);
    if (it != m_consumers.end()) {
        if (t_handingOut == this) {
            // Inside the hand-out: clear the slot, so the running loop skips it, and compact
            // when the loop has ended.
            *it = nullptr;
            m_bCompact = true;
        } else {
            m_consumers.erase(it);
        }
        const size_t n =
            m_consumers.size() - std::count(m_consumers.begin(), m_consumers.end(), nullptr);
        LOGD("delete video consumer, stream=%d, Total consumer num=%d\n",
             static_cast<int>(video.getStream()), static_cast<int>(n));
        ret = RET_SUCCESS;
    }
    if (unlock) m_mtxConsumers.unlock();
    return ret;
}

u32 VideoStreamProducer::consumerCount() {
    const bool unlock = lockConsumers();
    const size_t n =
        m_consumers.size() - std::count(m_consumers.begin(), m_consumers.end(), nullptr);
    if (unlock) m_mtxConsumers.unlock();
    return static_cast<u32>(n);
}

RET_E VideoStreamProducer::setExposure(int32_t value) {
    if (m_v4l2 == nullptr) return RET_FAILED;
    return m_v4l2->setExposure(value);
}
