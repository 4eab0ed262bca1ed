// Callbacks bound to a member function of an owner object.
// A CB neither owns nor locks its object; callers keep the object alive while it is subscribed.
#pragma once

#include "Event.h"

template <typename R>
class ICB {
public:
    virtual ~ICB() = default;
    virtual R invoke(Event& event) = 0;
    virtual bool isEqual(const ICB<R>* other) const = 0;
};

template <typename T, typename R>
class CB : public ICB<R> {
public:
    typedef R (T::*Func)(Event&);

    CB(T* object, Func function) : m_pObject(object), m_pFunc(function) {}
    ~CB() override = default;

    R invoke(Event& event) override {
        if (m_pObject == nullptr || m_pFunc == nullptr) return R();
        return (m_pObject->*m_pFunc)(event);
    }

    bool isEqual(const ICB<R>* other) const override {
        const CB<T, R>* o = dynamic_cast<const CB<T, R>*>(other);
        return o != nullptr && matches(o->m_pObject, o->m_pFunc);
    }

    // Same object and same member function (same function and object adjustment).
    bool matches(const T* object, Func function) const {
        return m_pObject == object && m_pFunc == function;
    }

private:
    T* m_pObject;  // not owned
    Func m_pFunc;  // may name a virtual function: dispatches on the object's class at call time
};
