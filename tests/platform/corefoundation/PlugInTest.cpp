/*
 * Tests CFPlugIn against bundles that are directories holding an Info.txt of keyword lines
 * (library, factory, type), plus a shared library whose exported factory function makes instances.
 * The prebuilt test bundle is loaded and its factory is driven through a COM-style function table.
 * TempBundles writes throwaway bundles to check which Info.txt contents are refused and which load
 * but cannot make instances. Registrations and instance counts are process-wide, so tests that
 * register their own factories or types take fresh UUIDs. Each helper returns a CF object the
 * caller must release, and releases every intermediate object it creates.
 */
#include "TestPlugInIds.h"

#include <CoreFoundation/CoreFoundation.h>
#include <CoreFoundation/ZelkCFExtensions.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace {

namespace fs = std::filesystem;

// Must have the same layout as the plug-in's table: the IUnknown entries first, then Answer. An
// instance's first field points at this table, so calls take the form (*object)->Fn(object).
struct TestInterface {
    IUNKNOWN_C_GUTS;
    int (*Answer)(void* self);
};
using TestObjectRef = TestInterface**;

// Registered plug-ins and their factories stay for the life of the process, so a test that
// registers bundles of its own uses ids nobody used before (also when the tests repeat).
std::string fresh_uuid_text()
{
    // Seeded once per process from random_device, so repeated runs and repeated tests draw
    // different ids.
    static std::mt19937_64 random { std::random_device()() };
    CFUUIDBytes bytes;
    uint64_t halves[2] = { random(), random() };
    // CFUUIDBytes is 16 bytes, exactly the two 64-bit halves copied into it.
    static_assert(sizeof bytes == sizeof halves);
    std::memcpy(&bytes, halves, sizeof bytes);
    CFUUIDRef uuid = CFUUIDCreateFromUUIDBytes(kCFAllocatorDefault, bytes);
    CFStringRef text = CFUUIDCreateString(kCFAllocatorDefault, uuid);
    // A UUID string is 36 characters plus the terminator, so 40 bytes is enough.
    char buffer[40];
    EXPECT_TRUE(CFStringGetCString(text, buffer, sizeof buffer, kCFStringEncodingUTF8));
    CFRelease(text);
    CFRelease(uuid);
    // Converts to std::string here, copying the text out before buffer goes out of scope.
    return buffer;
}

// The caller owns the returned UUID; the temporary CFString is released once parsing is done.
CFUUIDRef uuid_of(const std::string& text)
{
    CFStringRef string = CFStringCreateWithCString(kCFAllocatorDefault, text.c_str(), kCFStringEncodingUTF8);
    CFUUIDRef uuid = CFUUIDCreateFromString(kCFAllocatorDefault, string);
    CFRelease(string);
    return uuid;
}

CFURLRef url_of(const std::string& path)
{
    // The final true marks the URL as a directory, since a bundle is a directory.
    return CFURLCreateFromFileSystemRepresentation(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(path.data()),
        CFIndex(path.size()), true);
}

CFPlugInRef create_plugin(const std::string& path)
{
    CFURLRef url = url_of(path);
    CFPlugInRef plugin = CFPlugInCreate(kCFAllocatorDefault, url);
    CFRelease(url);
    return plugin;
}

// A directory of bundles made by a test; removed with everything in it.
class TempBundles {
public:
    TempBundles()
    {
        std::string pattern = (fs::temp_directory_path() / "cf-plugin-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, so pattern holds the created path when it is
        // stored in m_root.
        EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
        m_root = pattern;
    }
    ~TempBundles() { fs::remove_all(m_root); }

    std::string make(const std::string& name, const std::string& info)
    {
        fs::path bundle = m_root / name;
        fs::create_directories(bundle);
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before the bundle is loaded.
        std::ofstream(bundle / "Info.txt") << info;
        return bundle.string();
    }

private:
    fs::path m_root;
};

TEST(CFPlugIn, FindsTheFactoryOfABundleAndMakesCountedInstances)
{
    CFPlugInRef plugin = create_plugin(TEST_PLUGIN_BUNDLE);
    ASSERT_NE(plugin, nullptr);
    // Creating from the same path again yields the very same plug-in object.
    EXPECT_EQ(create_plugin(TEST_PLUGIN_BUNDLE), plugin);
    EXPECT_EQ(CFGetTypeID(plugin), CFPlugInGetTypeID());

    CFArrayRef factories = CFPlugInFindFactoriesForPlugInType(TEST_TYPE_ID);
    ASSERT_EQ(CFArrayGetCount(factories), 1);
    EXPECT_TRUE(CFEqual(CFArrayGetValueAtIndex(factories, 0), TEST_FACTORY_ID));
    CFRelease(factories);
    factories = CFPlugInFindFactoriesForPlugInTypeInPlugIn(TEST_TYPE_ID, plugin);
    EXPECT_EQ(CFArrayGetCount(factories), 1);
    CFRelease(factories);
    factories = CFPlugInFindFactoriesForPlugInType(TEST_INTERFACE_ID);
    EXPECT_EQ(CFArrayGetCount(factories), 0);
    CFRelease(factories);

    // Asks the test factory for an instance of the test type; the result is a pointer to the
    // object's table pointer.
    auto object = static_cast<TestObjectRef>(CFPlugInInstanceCreate(kCFAllocatorDefault, TEST_FACTORY_ID, TEST_TYPE_ID));
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(ZelkCFPlugInGetInstanceCountForFactory(TEST_FACTORY_ID), 1);
    EXPECT_EQ((*object)->Answer(object), 42);

    void* asked = nullptr;
    // A successful query hands back the same object and adds a reference, so the two releases
    // below return 1 and then 0.
    EXPECT_EQ((*object)->QueryInterface(object, CFUUIDGetUUIDBytes(IUnknownUUID), &asked), S_OK);
    EXPECT_EQ(asked, object);
    // The type id is not one of the object's interfaces, so the query fails and clears the out
    // pointer.
    EXPECT_EQ((*object)->QueryInterface(object, CFUUIDGetUUIDBytes(TEST_TYPE_ID), &asked), E_NOINTERFACE);
    EXPECT_EQ(asked, nullptr);
    EXPECT_EQ((*object)->Release(object), 1u);
    // The last release frees the object and removes its instance from the factory count.
    EXPECT_EQ((*object)->Release(object), 0u);
    EXPECT_EQ(ZelkCFPlugInGetInstanceCountForFactory(TEST_FACTORY_ID), 0);

    // The factory serves its type only; an unknown factory makes nothing.
    EXPECT_EQ(CFPlugInInstanceCreate(kCFAllocatorDefault, TEST_FACTORY_ID, TEST_INTERFACE_ID), nullptr);
    // The type id is passed as the factory id; no factory has that id.
    EXPECT_EQ(CFPlugInInstanceCreate(kCFAllocatorDefault, TEST_TYPE_ID, TEST_TYPE_ID), nullptr);
    EXPECT_EQ(ZelkCFPlugInGetInstanceCountForFactory(TEST_FACTORY_ID), 0);
}

TEST(CFPlugIn, RefusesMalformedBundles)
{
    // Loads the shared bundle first, so its factory id is already taken when the
    // factory-of-another-bundle case reuses it.
    ASSERT_NE(create_plugin(TEST_PLUGIN_BUNDLE), nullptr);
    // Every case shares this factory line, and the valid bundle at the end uses it too, so a
    // refused bundle must leave its factory id unregistered.
    const std::string factory = "factory " + fresh_uuid_text() + " Make\n";
    const struct {
        const char* name;
        std::string info;
    } cases[] = {
        { "no-library", factory },
        { "two-libraries", "library a.so\nlibrary b.so\n" + factory },
        { "absolute-library", "library /tmp/a.so\n" + factory },
        { "unknown-keyword", "library a.so\n" + factory + "version 2\n" },
        { "missing-field", "library a.so\nfactory 11111111-2222-3333-4444-555555555555\n" },
        { "bad-uuid", "library a.so\nfactory 11111111-2222-3333-4444-55555555555Z Make\n" },
        { "factory-twice", "library a.so\n" + factory + factory },
        { "type-of-unknown-factory",
            "library a.so\n" + factory + "type 99999999-2222-3333-4444-555555555555 "
                                         "88888888-2222-3333-4444-555555555555\n" },
        { "factory-of-another-bundle", std::string("library a.so\nfactory ") + TEST_FACTORY_ID_TEXT + " Make\n" },
    };
    TempBundles bundles;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(create_plugin(bundles.make(c.name, c.info)), nullptr);
    }
    // An empty Info.txt is refused like any other malformed bundle.
    EXPECT_EQ(create_plugin(bundles.make("empty", "")), nullptr);
    EXPECT_EQ(create_plugin(TEST_PLUGIN_BUNDLE "/no-such-bundle"), nullptr);

    // Comments, blank lines and spacing are fine.
    CFPlugInRef good = create_plugin(bundles.make("commented", "# a bundle\n\n  library\ta.so\r\n" + factory));
    EXPECT_NE(good, nullptr);
}

TEST(CFPlugIn, InstanceCreateFailsWhenTheCodeIsMissing)
{
    TempBundles bundles;
    const std::string type = fresh_uuid_text();
    const std::string first = fresh_uuid_text(), second = fresh_uuid_text();
    std::string no_library = bundles.make("no-library-file",
        "library missing.so\nfactory " + first + " TestPlugInFactory\ntype " + type + " " + first + "\n");
    std::string no_function = bundles.make("no-function",
        "library test.so\nfactory " + second + " NoSuchFunction\ntype " + type + " " + second + "\n");
    // Links the real test library into the bundle, so the library loads and only the named
    // function is absent.
    fs::create_symlink(fs::path(TEST_PLUGIN_BUNDLE) / TEST_PLUGIN_LIBRARY, fs::path(no_function) / "test.so");
    ASSERT_NE(create_plugin(no_library), nullptr);
    ASSERT_NE(create_plugin(no_function), nullptr);

    CFUUIDRef type_id = uuid_of(type);
    CFArrayRef factories = CFPlugInFindFactoriesForPlugInType(type_id);
    // The type is fresh, so exactly these two bundles declare it.
    ASSERT_EQ(CFArrayGetCount(factories), 2);
    for (CFIndex i = 0; i < 2; ++i) {
        auto factory = static_cast<CFUUIDRef>(CFArrayGetValueAtIndex(factories, i));
        EXPECT_EQ(CFPlugInInstanceCreate(kCFAllocatorDefault, factory, type_id), nullptr);
    }
    CFRelease(factories);
    CFRelease(type_id);
}

TEST(CFPlugIn, InstanceCountsNeverGoBelowZero)
{
    CFUUIDRef factory = uuid_of(fresh_uuid_text());
    CFPlugInAddInstanceForFactory(factory);
    CFPlugInAddInstanceForFactory(factory);
    EXPECT_EQ(ZelkCFPlugInGetInstanceCountForFactory(factory), 2);
    // Three removals against two additions; the extra removal leaves the count at 0 rather than
    // -1, so the next addition gives 1.
    for (int i = 0; i < 3; ++i)
        CFPlugInRemoveInstanceForFactory(factory);
    EXPECT_EQ(ZelkCFPlugInGetInstanceCountForFactory(factory), 0);
    CFPlugInAddInstanceForFactory(factory);
    EXPECT_EQ(ZelkCFPlugInGetInstanceCountForFactory(factory), 1);
    CFRelease(factory);
}

} // namespace
