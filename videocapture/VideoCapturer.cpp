// Takes the producers through their lifecycle and routes consumers and exposure events to the
// producer of the stream they name. The exposure subscription is made after the producers have
// started and dropped before they are stopped.
#define LOG_TAG "videocapture/VideoCapturer"

#include "VideoCapturer.h"

#include <typeinfo>

#include "EventBus.h"
#include "Log.h"
#include "VideoStreamProducer.h"

VideoCapturer* VideoCapturer::getInstance() {
    static VideoCapturer s_capturer;
    return &s_capturer;
}

// At process exit the producers are left as they are: their thread may still be capturing.
VideoCapturer::~VideoCapturer() = default;

RET_E VideoCapturer::init() {
    // A repeated init reuses the array. A failed one leaves it allocated, so uninit is still
    // needed to free it.
    if (m_pProducers == nullptr) m_pProducers = new VideoStreamProducer[STREAM_COUNT];
    for (u32 i = 0; i < STREAM_COUNT; ++i) {
        RET_E r = m_pProducers[i].init(&i);
        if (r != RET_SUCCESS) return r;
    }
    return RET_SUCCESS;
}

RET_E VideoCapturer::start() {
    if (m_pProducers == nullptr) return RET_SUCCESS;
    for (u32 i = 0; i < STREAM_COUNT; ++i) {
        RET_E r = m_pProducers[i].start();
        if (r != RET_SUCCESS) return r;
    }
    // Keeps a second start without a stop from subscribing the callback twice.
    if (!m_bSubscribed) {
        EventBus<SetExposureEvent>::getInstance()->subscribe(this, &VideoCapturer::setExposure);
        m_bSubscribed = true;
    }
    return RET_SUCCESS;
}

RET_E VideoCapturer::stop() {
    if (m_bSubscribed) {
        EventBus<SetExposureEvent>::getInstance()->unsubscribe(this, &VideoCapturer::setExposure);
        m_bSubscribed = false;
    }
    if (m_pProducers == nullptr) return RET_SUCCESS;
    for (u32 i = 0; i < STREAM_COUNT; ++i) m_pProducers[i].stop();
    return RET_SUCCESS;
}

RET_E VideoCapturer::uninit() {
    if (m_pProducers == nullptr) return RET_SUCCESS;
    // Counts from STREAM_COUNT down to 1 and subtracts inside, because an unsigned index never
    // drops below 0 to end the loop.
    for (u32 i = STREAM_COUNT; i > 0; --i) m_pProducers[i - 1].uninit();
    delete[] m_pProducers;
    m_pProducers = nullptr;
    return RET_SUCCESS;
}

VideoStreamProducer* VideoCapturer::getProducer(u32 stream) const {
    if (m_pProducers == nullptr || stream >= STREAM_COUNT) return nullptr;
    return &m_pProducers[stream];
}

VideoStreamProducer* VideoCapturer::producerFor(IConsumer* consumer) const {
    VideoConsumer* video = dynamic_cast<VideoConsumer*>(consumer);
    if (video == nullptr) return nullptr;
    // The stream is read at each call, so it must not change between registering and cancelling:
    // after setStream(1) the cancel finds no producer and the consumer stays registered.
    return getProducer(video->getStream());
}

RET_E VideoCapturer::registerConsumer(IConsumer* consumer) {
    VideoStreamProducer* producer = producerFor(consumer);
    return producer != nullptr ? producer->registerConsumer(consumer) : RET_FAILED;
}

RET_E VideoCapturer::cancelConsumer(IConsumer* consumer) {
    VideoStreamProducer* producer = producerFor(consumer);
    return producer != nullptr ? producer->cancelConsumer(consumer) : RET_FAILED;
}

int VideoCapturer::setExposure(Event& e) {
    SetExposureEvent& event = dynamic_cast<SetExposureEvent&>(e);
    LOGD("set exposure(%d)\n", static_cast<int>(event.m_nExposure));
    VideoStreamProducer* producer = getProducer(event.m_nStream);
    // An event for stream 1, for example, is logged and then refused here.
    if (producer == nullptr) return RET_FAILED;
    return producer->setExposure(event.m_nExposure);
}
