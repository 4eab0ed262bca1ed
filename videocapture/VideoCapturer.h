// The capture subsystem's entry point (singleton): owns one producer per stream (stream 0 only),
// forwards consumer registrations to it and answers SetExposureEvent between start and stop.
// Lifecycle on the main thread; registrations on the camera server's thread while the producers
// exist; no lock of its own (the producer's consumer mutex serialises the registrations).
#pragma once

#include "Consumer.h"
#include "Event.h"
#include "Types.h"

class VideoStreamProducer;

// Asks the capture to set a camera's exposure; published on EventBus<SetExposureEvent>.
class SetExposureEvent : public Event {
public:
    SetExposureEvent(u32 stream, i32 exposure) : m_nStream(stream), m_nExposure(exposure) {}
    ~SetExposureEvent() override = default;

    u32 m_nStream;    // stream whose camera is meant (0)
    i32 m_nExposure;  // exposure value
};

class VideoCapturer {
public:
    static constexpr u32 STREAM_COUNT = 1;

    static VideoCapturer* getInstance();
    ~VideoCapturer();
    VideoCapturer(const VideoCapturer&) = delete;
    VideoCapturer& operator=(const VideoCapturer&) = delete;

    // Main thread. init: creates and initialises the producers (the first non-zero result,
    // else 0); start: starts them, then subscribes setExposure; stop: unsubscribes, then stops
    // them (0); uninit: uninitialises them newest first and deletes them (0).
    RET_E init();
    RET_E start();
    RET_E stop();
    RET_E uninit();

    // 0 added / removed; 1 when null, not a VideoConsumer, not of stream 0, no producers yet,
    // or already registered / not registered.
    RET_E registerConsumer(IConsumer* consumer);
    RET_E cancelConsumer(IConsumer* consumer);

    // The SetExposureEvent callback: runs the exposure command of the event's stream.
    // std::bad_cast for another event.
    int setExposure(Event& e);

    // The producer of a stream, null when there is none; for tests.
    VideoStreamProducer* getProducer(u32 stream) const;

private:
    VideoCapturer() = default;
    // The producer for a consumer, or null when the consumer is refused.
    VideoStreamProducer* producerFor(IConsumer* consumer) const;

    VideoStreamProducer* m_pProducers = nullptr;  // owned array of STREAM_COUNT; null until init
    bool m_bSubscribed = false;                   // setExposure is subscribed; main thread
};
