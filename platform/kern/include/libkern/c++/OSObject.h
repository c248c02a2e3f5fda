#pragma once
// Reference-counted kernel object. Created with one reference; release() of the last one calls
// free(), whose base version destroys the object. Subclasses override init() (setting up) and
// free() (undoing it, then calling the superclass's free()). retain/release from any thread.

#include <libkern/c++/OSMetaClass.h>

#include <atomic>

class OSObject : public OSMetaClassBase {
public:
    static const OSMetaClass gMetaClass;
    static const OSMetaClass* const metaClass;
    const OSMetaClass* getMetaClass() const override;

    OSObject();

    virtual bool init();

    void retain() const override;
    void release() const override;
    int getRetainCount() const override;

protected:
    ~OSObject() override;
    // Called once, when the last reference goes. Must end by calling the superclass's free().
    virtual void free();

private:
    mutable std::atomic<int> m_retainCount{1};
};
