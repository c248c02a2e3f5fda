#pragma once

#include <CoreFoundation/CFBase.h>

#include <atomic>
#include <cassert>
#include <cstdint>
#include <utility>

namespace cf {

// The type ids CFGetTypeID reports; fixed for the life of the library.
enum TypeId : CFTypeID {
    kTypeString = 1,
    kTypeNumber,
    kTypeData,
    kTypeArray,
    kTypeDictionary,
    kTypeUuid,
    kTypeUrl,
    kTypeRunLoop,
    kTypeRunLoopSource,
    kTypeRunLoopObserver,
    kTypePlugIn,
};

// The base of every object handed out as a CFTypeRef. Each concrete type is a final class
// with this as its only base, so a CFTypeRef and the Object it points to share an address.
class Object {
public:
    virtual ~Object() = default;
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    virtual CFTypeID type_id() const = 0;
    // Called by CFEqual only with an object of the same type.
    virtual bool equals(const Object& other) const { return this == &other; }
    virtual CFHashCode hash() const { return CFHashCode(reinterpret_cast<uintptr_t>(this)); }

    void retain();
    void release();
    // Adds a reference unless the count has already reached zero (the object is on its way out
    // of a uniquing table); for look-ups in such tables.
    bool try_retain();
    CFIndex retain_count() const;
    // From now on retain and release do nothing and the object is never freed.
    void make_immortal() { m_immortal.store(true, std::memory_order_release); }

protected:
    Object() = default;
    // Called once the count reaches zero. Types kept in a uniquing table override this to
    // leave it under its lock (or to stay when another thread revived the entry meanwhile).
    virtual void last_reference_released() { delete this; }

private:
    std::atomic<int32_t> m_count { 1 };
    std::atomic<bool> m_immortal { false };
};

inline Object* object_of(CFTypeRef ref)
{
    assert(ref);
    return static_cast<Object*>(const_cast<void*>(ref));
}

// The concrete object behind a typed reference; a reference of another type is a programmer
// error.
template<typename T>
T* as(CFTypeRef ref)
{
    Object* object = object_of(ref);
    assert(object->type_id() == T::kTypeId);
    return static_cast<T*>(object);
}

// Holds one reference.
template<typename T>
class Ref {
public:
    Ref() = default;
    // Takes over a reference the caller owns.
    static Ref adopt(T* object) { return Ref(object); }
    // Adds a reference of its own.
    static Ref retain(T* object)
    {
        if (object)
            object->retain();
        return Ref(object);
    }
    ~Ref() { reset(); }
    Ref(const Ref& other) : m_object(other.m_object)
    {
        if (m_object)
            m_object->retain();
    }
    Ref(Ref&& other) noexcept : m_object(std::exchange(other.m_object, nullptr)) { }
    Ref& operator=(Ref other) noexcept
    {
        std::swap(m_object, other.m_object);
        return *this;
    }

    T* get() const { return m_object; }
    T* operator->() const { return m_object; }
    T& operator*() const { return *m_object; }
    explicit operator bool() const { return m_object != nullptr; }
    // Hands the reference to the caller.
    T* leak() { return std::exchange(m_object, nullptr); }
    void reset()
    {
        if (T* object = std::exchange(m_object, nullptr))
            object->release();
    }

private:
    explicit Ref(T* object) : m_object(object) { }
    T* m_object = nullptr;
};

} // namespace cf
