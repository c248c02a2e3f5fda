// Kernel objects: run-time types, reference counts and the containers.

#include <IOKit/IOService.h>
#include <libkern/c++/OSArray.h>
#include <libkern/c++/OSBoolean.h>
#include <libkern/c++/OSCollectionIterator.h>
#include <libkern/c++/OSDictionary.h>
#include <libkern/c++/OSNumber.h>
#include <libkern/c++/OSSet.h>
#include <libkern/c++/OSString.h>

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {
// This counts ObjTestBase frees across all tests. Each test reads it first and then checks only
// the change.
std::atomic<int> g_freed{0};
}

class ObjTestBase : public OSObject {
    OSDeclareDefaultStructors(ObjTestBase);

protected:
    // The count rises before chaining to OSObject::free, which does the actual freeing.
    void free() override
    {
        ++g_freed;
        OSObject::free();
    }
};
// Registering the class by name is what lets allocClassWithName("ObjTestDerived") create one
// later.
OSDefineMetaClassAndStructors(ObjTestBase, OSObject)

class ObjTestDerived : public ObjTestBase {
    OSDeclareDefaultStructors(ObjTestDerived);
};
OSDefineMetaClassAndStructors(ObjTestDerived, ObjTestBase)

TEST(OSObject, DynamicCastFollowsInheritanceOnly)
{
    ObjTestDerived* derived = OSTypeAlloc(ObjTestDerived);
    OSObject* asObject = derived;
    // Casts to the object's own class and to its base both return the same pointer. Unrelated
    // classes give nullptr, and so does a null input.
    EXPECT_EQ(OSDynamicCast(ObjTestBase, asObject), derived);
    EXPECT_EQ(OSDynamicCast(ObjTestDerived, asObject), derived);
    EXPECT_EQ(OSDynamicCast(OSString, asObject), nullptr);
    EXPECT_EQ(OSDynamicCast(IOService, asObject), nullptr);
    OSObject* none = nullptr;
    EXPECT_EQ(OSDynamicCast(ObjTestBase, none), nullptr);

    const OSObject* constObject = derived;
    EXPECT_EQ(OSDynamicCast(ObjTestDerived, constObject), derived);

    EXPECT_STREQ(derived->getMetaClass()->getClassName(), "ObjTestDerived");
    // The derived metaclass's superclass is ObjTestBase's metaclass. metaCast succeeds for any
    // ancestor, looked up either by name or by type ID.
    EXPECT_EQ(OSTypeIDInst(derived)->getSuperClass(), OSTypeID(ObjTestBase));
    EXPECT_NE(derived->metaCast("OSObject"), nullptr);
    EXPECT_NE(derived->metaCast(OSTypeID(ObjTestBase)), nullptr);
    EXPECT_EQ(derived->metaCast("OSString"), nullptr);
    derived->release();
}

TEST(OSObject, ClassesAreCreatedByName)
{
    OSObject* made = OSMetaClass::allocClassWithName("ObjTestDerived");
    ASSERT_NE(made, nullptr);
    EXPECT_NE(OSDynamicCast(ObjTestDerived, made), nullptr);
    // A new object starts with one reference, owned by the caller.
    EXPECT_EQ(made->getRetainCount(), 1);
    made->release();

    EXPECT_EQ(OSMetaClass::allocClassWithName("NoSuchClass"), nullptr);
    // Asking for an abstract class by name also yields nullptr, as does asking for an unknown
    // name.
    EXPECT_EQ(OSMetaClass::allocClassWithName("OSCollection"), nullptr); // abstract
    EXPECT_TRUE(OSMetaClass::getMetaClassWithName("IOService")->isSubclassOf("IORegistryEntry"));
}

TEST(OSObject, LastReleaseFreesOnceAcrossThreads)
{
    int before = g_freed.load();
    ObjTestBase* object = OSTypeAlloc(ObjTestBase);
    constexpr int kThreads = 4;
    constexpr int kRounds = 10000;
    std::vector<std::thread> threads;
    // Four threads each do 10000 retain/release pairs. If any pair raced, the count could end
    // below 1 and free too early, or fail to return to 1.
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([object] {
            for (int i = 0; i < kRounds; ++i) {
                object->retain();
                object->release();
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(object->getRetainCount(), 1);
    // While the test still holds its reference, nothing is freed. Only the final release frees the
    // object, exactly once.
    EXPECT_EQ(g_freed.load(), before);
    object->release();
    EXPECT_EQ(g_freed.load(), before + 1);
}

TEST(OSCollections, DictionaryRetainsValuesAndReleasesReplacedOnes)
{
    int before = g_freed.load();
    OSDictionary* dict = OSDictionary::withCapacity(2);
    ObjTestBase* first = OSTypeAlloc(ObjTestBase);
    ObjTestBase* second = OSTypeAlloc(ObjTestBase);
    EXPECT_TRUE(dict->setObject("key", first));
    // setObject retains the value, giving 2 references. After the test releases its own, the
    // dictionary is the sole owner.
    EXPECT_EQ(first->getRetainCount(), 2);
    first->release();
    OSString* key = OSString::withCString("key");
    // Lookups work with a C string or an OSString key of the same text.
    EXPECT_EQ(dict->getObject(key), first);
    EXPECT_TRUE(dict->setObject(key, second)); // replaces: `first` loses its last reference
    EXPECT_EQ(g_freed.load(), before + 1);
    EXPECT_EQ(dict->getObject("key"), second);
    EXPECT_EQ(dict->getCount(), 1u);
    // A null value is rejected, and the dictionary is left unchanged.
    EXPECT_FALSE(dict->setObject("other", nullptr));
    EXPECT_EQ(dict->getObject("missing"), nullptr);
    key->release();
    second->release();
    // `second` was released first, so the dictionary held its last reference, and freeing the
    // dictionary frees it. That brings the total to two frees.
    dict->release();
    EXPECT_EQ(g_freed.load(), before + 2);
}

TEST(OSCollections, SetHoldsDistinctMembers)
{
    OSSet* set = OSSet::withCapacity(1);
    OSString* a = OSString::withCString("a");
    OSString* b = OSString::withCString("a"); // equal text, different object
    EXPECT_TRUE(set->setObject(a));
    // Membership goes by object identity. Adding `a` again leaves one entry with one extra
    // reference, while `b`, despite equal text, becomes a second member.
    EXPECT_TRUE(set->setObject(a));
    EXPECT_TRUE(set->setObject(b));
    EXPECT_EQ(set->getCount(), 2u);
    EXPECT_EQ(a->getRetainCount(), 2);
    EXPECT_TRUE(set->containsObject(a));
    set->removeObject(a);
    EXPECT_FALSE(set->containsObject(a));
    // Removal drops the set's reference, taking `a` back to the caller's single one.
    EXPECT_EQ(a->getRetainCount(), 1);
    set->removeObject(a); // absent: no effect
    EXPECT_FALSE(set->setObject(nullptr));
    a->release();
    b->release();
    set->release();
}

TEST(OSCollections, IteratorWalksASnapshotThatSurvivesRemoval)
{
    OSSet* set = OSSet::withCapacity(3);
    std::vector<OSString*> members;
    for (const char* text : {"one", "two", "three"}) {
        members.push_back(OSString::withCString(text));
        set->setObject(members.back());
        // After this release, the set holds the only reference to each string.
        members.back()->release(); // the set holds them now
    }
    OSCollectionIterator* it = OSCollectionIterator::withCollection(set);
    std::set<std::string> seen;
    OSObject* first = it->getNextObject();
    seen.insert(OSDynamicCast(OSString, first)->getCStringNoCopy());
    // Another thread's change mid-walk neither breaks the walk nor frees the objects it holds.
    set->flushCollection();
    while (OSString* s = OSDynamicCast(OSString, it->getNextObject()))
        seen.insert(s->getCStringNoCopy());
    EXPECT_EQ(seen, (std::set<std::string>{"one", "two", "three"}));
    it->reset();
    EXPECT_EQ(it->getNextObject(), nullptr); // the reset walk sees the emptied set
    it->release();
    set->release();
}

TEST(OSCollections, ValuesCompareByContent)
{
    OSNumber* n32 = OSNumber::withNumber(0x1234, 32);
    OSNumber* n64 = OSNumber::withNumber(0x1234, 64);
    OSNumber* truncated = OSNumber::withNumber(0x11234, 16);
    OSString* s = OSString::withCString("x");
    // Numbers compare by value across bit widths, so 0x1234 at 32 and at 64 bits are equal. A
    // number never equals a string.
    EXPECT_TRUE(n32->isEqualTo(static_cast<const OSMetaClassBase*>(n64)));
    // At 16 bits only the low 16 bits of 0x11234 are kept, which gives 0x1234.
    EXPECT_EQ(truncated->unsigned32BitValue(), 0x1234u);
    EXPECT_FALSE(n32->isEqualTo(static_cast<const OSMetaClassBase*>(s)));
    EXPECT_TRUE(kOSBooleanTrue->isEqualTo(OSBoolean::withBoolean(true)));
    // A width of 0 bits is rejected.
    EXPECT_EQ(OSNumber::withNumber(1, 0), nullptr);
    for (OSObject* o : std::vector<OSObject*>{n32, n64, truncated, s})
        o->release();
}
