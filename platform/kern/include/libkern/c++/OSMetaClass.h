#pragma once
// Run-time class information for kernel objects: each class declared with
// OSDeclareDefaultStructors and defined with OSDefineMetaClassAndStructors has one OSMetaClass
// naming it and its superclass. The registry creates drivers by class name through it
// (a personality's "IOClass") and matches providers by class or superclass name.
//
// Usage, in the class:       OSDeclareDefaultStructors(MyDriver);
//        in one .cpp file:   OSDefineMetaClassAndStructors(MyDriver, IOService)
// Objects are made with OSTypeAlloc(MyDriver) or by name, then init()'d; they die through release().

#include <libkern/OSTypes.h>

#include <type_traits>

class OSObject;
class OSMetaClass;

// Root of every kernel object; what OSDynamicCast and the meta-class queries work on.
class OSMetaClassBase {
public:
    virtual const OSMetaClass* getMetaClass() const = 0;

    virtual void retain() const = 0;
    virtual void release() const = 0;
    virtual int getRetainCount() const = 0;

    // Default: identity. Value classes (OSString, OSNumber, OSBoolean) compare contents.
    virtual bool isEqualTo(const OSMetaClassBase* other) const { return this == other; }

    // This object when its class is `meta` or inherits from it (or is named `className`), else null.
    OSMetaClassBase* metaCast(const OSMetaClass* meta) const;
    OSMetaClassBase* metaCast(const char* className) const;

protected:
    OSMetaClassBase() = default;
    virtual ~OSMetaClassBase() = default;
    OSMetaClassBase(const OSMetaClassBase&) = delete;
    OSMetaClassBase& operator=(const OSMetaClassBase&) = delete;
};

class OSMetaClass {
public:
    using Factory = OSObject* (*)();

    // Registers `className` (unique in the process; a duplicate is a programmer error).
    // `factory` is null for abstract classes.
    OSMetaClass(const char* className, const OSMetaClass* superClass, Factory factory);
    OSMetaClass(const OSMetaClass&) = delete;
    OSMetaClass& operator=(const OSMetaClass&) = delete;

    const char* getClassName() const { return m_className; }
    const OSMetaClass* getSuperClass() const { return m_superClass; }

    // True when this class is `other` or inherits from it.
    bool isSubclassOf(const OSMetaClass* other) const;
    bool isSubclassOf(const char* className) const;

    // A new instance with one reference, not yet init()'d; null for abstract classes.
    OSObject* alloc() const;

    // Look-up by class name; null when no such class is linked into the process.
    static const OSMetaClass* getMetaClassWithName(const char* className);
    static OSObject* allocClassWithName(const char* className);

private:
    const char* m_className;
    const OSMetaClass* m_superClass;
    Factory m_factory;
};

namespace kern {
// OSDynamicCast's engine: the object as `T` when its class is T or inherits from it.
template <class T, class U>
inline T* os_dynamic_cast(U* object)
{
    static_assert(std::is_base_of_v<OSMetaClassBase, std::remove_cv_t<U>>,
                  "OSDynamicCast works on kernel objects");
    return dynamic_cast<T*>(const_cast<std::remove_cv_t<U>*>(object));
}
template <class T>
inline T* os_dynamic_cast(std::nullptr_t) { return nullptr; }
} // namespace kern

#define OSDynamicCast(type, inst) (::kern::os_dynamic_cast<type>(inst))
#define OSTypeID(type) (type::metaClass)
#define OSTypeIDInst(inst) ((inst)->getMetaClass())
#define OSCheckTypeInst(typeinst, inst) ((inst) != nullptr && (inst)->getMetaClass()->isSubclassOf((typeinst)->getMetaClass()))
#define OSTypeAlloc(type) (static_cast<type*>(type::metaClass->alloc()))

#define OSSafeReleaseNULL(inst)                                                                  \
    do {                                                                                         \
        if (inst)                                                                                \
            (inst)->release();                                                                   \
        (inst) = nullptr;                                                                        \
    } while (0)

// In the class body. Leaves the access at private.
#define OSDeclareCommonStructors(className)                                                      \
public:                                                                                          \
    static const OSMetaClass gMetaClass;                                                         \
    static const OSMetaClass* const metaClass;                                                   \
    const OSMetaClass* getMetaClass() const override;                                            \
    className();                                                                                 \
                                                                                                 \
protected:                                                                                       \
    ~className() override;                                                                       \
                                                                                                 \
private:                                                                                         \
    static OSObject* kernAllocInstance()

#define OSDeclareDefaultStructors(className) OSDeclareCommonStructors(className)
#define OSDeclareAbstractStructors(className) OSDeclareCommonStructors(className)

#define OSDefineMetaClassCommon(className, superclassName, factory)                              \
    const OSMetaClass className::gMetaClass(#className, &superclassName::gMetaClass, factory);   \
    const OSMetaClass* const className::metaClass = &className::gMetaClass;                     \
    const OSMetaClass* className::getMetaClass() const { return &gMetaClass; }                  \
    className::className() : superclassName() {}                                                 \
    className::~className() {}

// In exactly one .cpp file of the class.
#define OSDefineMetaClassAndStructors(className, superclassName)                                 \
    OSObject* className::kernAllocInstance() { return new className; }                          \
    OSDefineMetaClassCommon(className, superclassName, &className::kernAllocInstance)

#define OSDefineMetaClassAndAbstractStructors(className, superclassName)                         \
    OSObject* className::kernAllocInstance() { return nullptr; }                                \
    OSDefineMetaClassCommon(className, superclassName, nullptr)
