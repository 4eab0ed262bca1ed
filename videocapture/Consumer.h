// Frame consumers: an IConsumer owns one callback bound to its owner and is called with a
// VideoFrameEvent on the capture thread; VideoConsumer, the only kind the frame producer
// accepts, adds the stream index it wants. No locks: the producer's consumer mutex serialises
// calls against registration and removal.
#pragma once

#include "Callback.h"
#include "Event.h"
#include "Types.h"

class IConsumer {
public:
    template <typename T>
    IConsumer(T* owner, int (T::*function)(Event&))
        : m_pCallback(new CB<T, int>(owner, function)) {}
    virtual ~IConsumer() {
        delete m_pCallback;
        m_pCallback = nullptr;
    }
    IConsumer(const IConsumer&) = delete;
    IConsumer& operator=(const IConsumer&) = delete;

    // Calls the callback with the event (a VideoFrameEvent); 0 without a callback.
    virtual int consume(Event& event) {
        if (m_pCallback == nullptr) return 0;
        return m_pCallback->invoke(event);
    }

protected:
    ICB<int>* m_pCallback;  // owned
};

class VideoConsumer : public IConsumer {
public:
    template <typename T>
    VideoConsumer(T* owner, int (T::*function)(Event&), u32 stream)
        : IConsumer(owner, function), m_nStream(stream) {}
    ~VideoConsumer() override = default;

    u32 getStream() const { return m_nStream; }
    void setStream(u32 stream) { m_nStream = stream; }

private:
    u32 m_nStream;  // the capture stream whose frames it receives
};
