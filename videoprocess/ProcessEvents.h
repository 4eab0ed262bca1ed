// The events of the video processing: the laser move and the Z move that a measurement asks
// the print service for, and the idle-print event through which the print service hands the
// next frame to the plug-in. Plain values built on the publisher's stack and published
// synchronously on its thread; no locks.
#pragma once

#include <vector>

#include "Event.h"
#include "Types.h"

// Move the laser to the position the plug-in found (plug-in units).
class MoveLaserEvent : public Event {
public:
    MoveLaserEvent(float x, float y) : m_fX(x), m_fY(y) {}
    ~MoveLaserEvent() override = default;

    float m_fX;
    float m_fY;
};

// Move the Z axis to the focus value the plug-in computed.
class MeasureEvent : public Event {
public:
    explicit MeasureEvent(float z) : m_fZ(z) {}
    ~MeasureEvent() override = default;

    float m_fZ;
};

// Published by the print service's idle pass with an empty list and two zero ints; the
// plug-in's easyFun may fill them while the event is delivered. Pointers not owned.
class IdlePrintEvent : public Event {
public:
    IdlePrintEvent(std::vector<i32>* list, int* arg1, int* arg2)
        : m_pList(list), m_pArg1(arg1), m_pArg2(arg2) {}
    ~IdlePrintEvent() override = default;

    std::vector<i32>* m_pList;
    int* m_pArg1;
    int* m_pArg2;
};
