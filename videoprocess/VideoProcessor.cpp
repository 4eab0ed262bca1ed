#define LOG_TAG "videoprocess/VideoProcessor"

#include "VideoProcessor.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "EventBus.h"
#include "Log.h"
#include "ProcessEvents.h"
#include "VideoCapturer.h"

namespace {

// Resolves one entry point into slot; false (logged with the loader's text) when it is missing.
template <typename F>
bool resolve(void* handle, const char* name, const char* failure, F& slot) {
    dlerror();
    void* sym = dlsym(handle, name);
    const char* err = dlerror();
    if (err != nullptr) {
        Log::print(LOG_TAG, __LINE__, "init", LOG_DEBUG, failure, err);
        return false;
    }
    slot = reinterpret_cast<F>(sym);
    return true;
}

}  // namespace

VideoProcessor* VideoProcessor::getInstance() {
    static VideoProcessor s_processor;
    return &s_processor;
}

VideoProcessor::VideoProcessor() = default;

// At process exit the library stays mapped: another static may still call into it.
VideoProcessor::~VideoProcessor() = default;

void VideoProcessor::forgetEntryPoints() {
    m_pfnInit = nullptr;
    m_pfnUninit = nullptr;
    m_pfnUndistort = nullptr;
    m_pfnAutoFocus = nullptr;
    m_pfnFindPos = nullptr;
    m_pfnSetExposure = nullptr;
    m_pfnEasyFun = nullptr;
}

RET_E VideoProcessor::init() {
    if (m_pHandle != nullptr) return RET_SUCCESS;
    dlerror();
    m_pHandle = dlopen(PLUGIN_PATH, RTLD_LAZY);
    if (m_pHandle == nullptr) {
        const char* err = dlerror();
        LOGD("open %s failed(%s) !\n", PLUGIN_PATH, err != nullptr ? err : "");
        return RET_SUCCESS;
    }
    // Resolution stops at the first missing name; the ones before it stay usable.
    const bool all =
        resolve(m_pHandle, "init", "dlsym init failed(%s) !\n", m_pfnInit) &&
        resolve(m_pHandle, "uninit", "dlsym uninit failed(%s) !\n", m_pfnUninit) &&
        resolve(m_pHandle, "undistort", "dlsym undistort failed(%s) !\n", m_pfnUndistort) &&
        resolve(m_pHandle, "autoFocus", "dlsym autoFocus failed(%s) !\n", m_pfnAutoFocus) &&
        resolve(m_pHandle, "findPos", "dlsym findPos failed(%s) !\n", m_pfnFindPos) &&
        resolve(m_pHandle, "setExposure", "dlsym setExposure failed(%s) !\n", m_pfnSetExposure) &&
        resolve(m_pHandle, "easyFun", "dlsym easyFun failed(%s) !\n", m_pfnEasyFun);
    if (all) m_pfnInit();
    return RET_SUCCESS;
}

RET_E VideoProcessor::uninit() {
    if (m_pfnUninit != nullptr) m_pfnUninit();
    if (m_pHandle != nullptr) {
        dlclose(m_pHandle);
        m_pHandle = nullptr;
        forgetEntryPoints();
    }
    return RET_SUCCESS;
}

RET_E VideoProcessor::start() {
    EventBus<IdlePrintEvent>::getInstance()->subscribe(this, &VideoProcessor::onIdlePrint);
    return RET_SUCCESS;
}

RET_E VideoProcessor::stop() {
    EventBus<IdlePrintEvent>::getInstance()->unsubscribe(this, &VideoProcessor::onIdlePrint);
    return RET_SUCCESS;
}

RET_E VideoProcessor::measure(float* z) {
    *z = 0;
    if (m_pHandle == nullptr || m_pfnFindPos == nullptr || m_pfnAutoFocus == nullptr ||
        m_pfnSetExposure == nullptr) {
        return RET_FAILED;
    }
    {
        PVENC_FRAME_T frame;
        if (getFrame(frame) != RET_SUCCESS) return RET_FAILED;
        float x = 0;
        float y = 0;
        i32 exposure = 0;
        m_pfnSetExposure(&exposure);
        SetExposureEvent exposureEvent(0, exposure);
        EventBus<SetExposureEvent>::getInstance()->publish(exposureEvent);

        // This frame was captured before the new exposure took effect.
        const VENC_FRAME_T* f = frame.get();
        if (m_pfnFindPos(f->length, f->width, f->height, f->payload(), &x, &y) != 0) {
            return RET_FAILED;
        }
        MoveLaserEvent moveEvent(x, y);
        EventBus<MoveLaserEvent>::getInstance()->publish(moveEvent);
    }  // the first frame is released before the second wait

    // A frame captured after the move was asked for, under the new exposure.
    PVENC_FRAME_T frame;
    if (getFrame(frame) != RET_SUCCESS) return RET_FAILED;
    const VENC_FRAME_T* f = frame.get();
    if (m_pfnAutoFocus(f->length, f->width, f->height, f->payload(), z) != 0) return RET_FAILED;
    MeasureEvent measureEvent(*z);
    EventBus<MeasureEvent>::getInstance()->publish(measureEvent);
    return RET_SUCCESS;
}

RET_E VideoProcessor::undistortFrame(const PVENC_FRAME_T& in, PVENC_FRAME_T& out) {
    const VENC_FRAME_T* f = in.get();
    if (f == nullptr) return RET_FAILED;  // nothing to correct, nothing to hand back
    UNDISTORT_RESULT result = {0, 0, 0, nullptr};
    const bool ok = m_pHandle != nullptr && m_pfnUndistort != nullptr &&
                    m_pfnUndistort(f->length, f->width, f->height, f->payload(), &result) == 0;
    if (!ok) {
        out = in;
        return RET_FAILED;
    }
    if (result.length <= 0 || result.width <= 0 || result.height <= 0 || result.data == nullptr) {
        return RET_FAILED;
    }
    const u32 length = static_cast<u32>(result.length);
    void* block = malloc(VENC_FRAME_HEADER_SIZE + length);
    // The handle takes the block over; without a holder it has freed it and stays empty.
    if (block != nullptr) out.reset(static_cast<VENC_FRAME_T*>(block));
    if (block == nullptr || out.isEmpty()) {
        LOGE("no memory for a corrected frame of %u bytes\n", length);
        return RET_FAILED;
    }
    VENC_FRAME_T* rec = out.get();
    rec->length = length;
    rec->timestamp = f->timestamp;
    rec->format = f->format;
    rec->width = static_cast<u32>(result.width);
    rec->height = static_cast<u32>(result.height);
    memcpy(rec->payload(), result.data, length);
    out.setOffset(VENC_FRAME_HEADER_SIZE);
    return RET_SUCCESS;
}

int VideoProcessor::onIdlePrint(Event& e) {
    if (m_pHandle == nullptr || m_pfnEasyFun == nullptr) return 1;
    IdlePrintEvent& idle = static_cast<IdlePrintEvent&>(e);
    PVENC_FRAME_T frame;
    if (getFrame(frame) != RET_SUCCESS) return 1;
    const VENC_FRAME_T* f = frame.get();
    m_pfnEasyFun(f->length, f->width, f->height, f->payload(), idle.m_pArg1, idle.m_pArg2,
                 idle.m_pList);
    return 0;
}

RET_E VideoProcessor::getFrame(PVENC_FRAME_T& out) {
    FrameWaiter waiter;
    waiter.stream = m_nStreamFilter;
    {
        std::lock_guard<std::mutex> lk(m_mtxWaiters);
        m_waiters.push_back(&waiter);
    }
    // Every wait holds a subscription of its own; onVideoFrame serves all registered waiters,
    // so a frame delivered twice is simply offered twice.
    EventBus<VideoFrameEvent>* bus = EventBus<VideoFrameEvent>::getInstance();
    bus->subscribe(this, &VideoProcessor::onVideoFrame);

    // Bounded on the monotonic clock: a step of the wall clock does not lengthen the wait.
    const int waitMs = static_cast<int>(m_nFrameWaitMs.load());
    PVENC_FRAME_T got;
    {
        std::unique_lock<std::mutex> lk(m_mtxWaiters);
        m_cvFrame.waitFor(lk, waitMs, [&waiter] { return !waiter.frame.isEmpty(); });
        m_waiters.erase(std::find(m_waiters.begin(), m_waiters.end(), &waiter));
        // Taken out under the lock: onVideoFrame no longer sees the waiter.
        if (!waiter.frame.isEmpty()) got = waiter.frame;
    }
    bus->unsubscribe(this, &VideoProcessor::onVideoFrame);
    if (got.isEmpty()) return RET_TIMEOUT;
    out = got;
    return RET_SUCCESS;
}

int VideoProcessor::onVideoFrame(Event& e) {
    VideoFrameEvent& ev = static_cast<VideoFrameEvent&>(e);
    if (ev.m_pFrame == nullptr || ev.m_pFrame->isEmpty()) return 0;
    bool handed = false;
    {
        std::lock_guard<std::mutex> lk(m_mtxWaiters);
        for (FrameWaiter* w : m_waiters) {
            if (w->stream == ev.m_nStream && w->frame.isEmpty()) {
                w->frame = *ev.m_pFrame;
                handed = true;
            }
        }
    }
    if (handed) m_cvFrame.notifyAll();
    return 0;
}
