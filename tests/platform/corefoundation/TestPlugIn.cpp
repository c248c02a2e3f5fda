// A plug-in library for the CFPlugIn tests: one factory, TestPlugInFactory, that makes
// reference-counted objects with a COM-style interface for the test type only. It calls the
// CoreFoundation of the process that loads it (it does not link its own copy).

#include "TestPlugInIds.h"

#include <CoreFoundation/CFPlugIn.h>

#include <cstdint>

namespace {

struct TestInterface {
    IUNKNOWN_C_GUTS;
    int (*Answer)(void* self);
};

struct TestObject {
    const TestInterface* interface;
    uint32_t references;
};

HRESULT query_interface(void* self, REFIID iid, LPVOID* out)
{
    CFUUIDRef asked = CFUUIDCreateFromUUIDBytes(kCFAllocatorDefault, iid);
    HRESULT result = E_NOINTERFACE;
    *out = nullptr;
    if (CFEqual(asked, IUnknownUUID) || CFEqual(asked, TEST_INTERFACE_ID)) {
        static_cast<TestObject*>(self)->references++;
        *out = self;
        result = S_OK;
    }
    CFRelease(asked);
    return result;
}

ULONG add_ref(void* self)
{
    return ++static_cast<TestObject*>(self)->references;
}

ULONG release(void* self)
{
    auto* object = static_cast<TestObject*>(self);
    if (--object->references > 0)
        return object->references;
    CFPlugInRemoveInstanceForFactory(TEST_FACTORY_ID);
    delete object;
    return 0;
}

int answer(void*)
{
    return 42;
}

const TestInterface kInterface = { nullptr, query_interface, add_ref, release, answer };

} // namespace

extern "C" __attribute__((visibility("default"))) void* TestPlugInFactory(CFAllocatorRef, CFUUIDRef typeID)
{
    if (!CFEqual(typeID, TEST_TYPE_ID))
        return nullptr;
    CFPlugInAddInstanceForFactory(TEST_FACTORY_ID);
    return new TestObject { &kInterface, 1 };
}
