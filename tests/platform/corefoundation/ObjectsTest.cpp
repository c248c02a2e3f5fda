/*
 * Checks the CoreFoundation object layer: CFUUID parsing, sharing and reference counts, CFString
 * conversion and comparison, CFNumber widening and narrowing, CFData copying, and CFDictionary
 * retention and equality. Two helpers turn C text into a UUID through a temporary CFString and
 * read a CFString back as a std::string. Many tests assert exact retain counts, so they also check
 * that every create, set and release balances.
 */
#include <CoreFoundation/CoreFoundation.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The caller owns the returned UUID, which is null for malformed text; the intermediate string is
// released here.
CFUUIDRef uuid_from_text(const char* text)
{
    CFStringRef string = CFStringCreateWithCString(kCFAllocatorDefault, text, kCFStringEncodingUTF8);
    CFUUIDRef uuid = CFUUIDCreateFromString(kCFAllocatorDefault, string);
    CFRelease(string);
    return uuid;
}

std::string text_of(CFStringRef string)
{
    // Holds at most 255 bytes plus the terminator; a longer string or one that cannot convert
    // records a test failure.
    char buffer[256];
    EXPECT_TRUE(CFStringGetCString(string, buffer, sizeof buffer, kCFStringEncodingUTF8));
    return buffer;
}

TEST(CFUUID, ParsesEitherCaseToTheSameObject)
{
    // The MIDI plug-in's factory id is written with mixed case.
    CFUUIDRef mixed = uuid_from_text("c6b39a1E-cb12-1bb4-9913-9e0d7c604d0e");
    CFUUIDRef upper = uuid_from_text("C6B39A1E-CB12-1BB4-9913-9E0D7C604D0E");
    // This is compared by pointer, so parsing must return the very object that the constant built
    // from the same bytes returns.
    CFUUIDRef constant = CFUUIDGetConstantUUIDWithBytes(kCFAllocatorDefault, 0xC6, 0xB3, 0x9A, 0x1E, 0xCB, 0x12,
        0x1B, 0xB4, 0x99, 0x13, 0x9E, 0x0D, 0x7C, 0x60, 0x4D, 0x0E);
    ASSERT_NE(mixed, nullptr);
    ASSERT_NE(upper, nullptr);
    EXPECT_EQ(mixed, upper);
    EXPECT_EQ(mixed, constant);
    EXPECT_TRUE(CFEqual(mixed, constant));

    CFUUIDBytes bytes = CFUUIDGetUUIDBytes(mixed);
    const UInt8 expected[16] = { 0xC6, 0xB3, 0x9A, 0x1E, 0xCB, 0x12, 0x1B, 0xB4, 0x99, 0x13, 0x9E, 0x0D, 0x7C, 0x60,
        0x4D, 0x0E };
    EXPECT_EQ(std::memcmp(&bytes, expected, 16), 0);

    CFStringRef text = CFUUIDCreateString(kCFAllocatorDefault, mixed);
    // The text comes back in upper case, whatever case it was parsed from.
    EXPECT_EQ(text_of(text), "C6B39A1E-CB12-1BB4-9913-9E0D7C604D0E");
    CFRelease(text);
    CFRelease(mixed);
    CFRelease(upper);
}

TEST(CFUUID, RefusesMalformedText)
{
    // Only the hyphenated 8-4-4-4-12 hex form is accepted; each entry breaks that form in one way,
    // and the empty string must give null too.
    const char* malformed[] = {
        "",
        "c6b39a1e-cb12-1bb4-9913-9e0d7c604d0",     // one digit short
        "c6b39a1e-cb12-1bb4-9913-9e0d7c604d0e0",   // one digit long
        "c6b39a1ecb121bb499139e0d7c604d0e",        // no hyphens
        "c6b39a1e-cb121-bb4-9913-9e0d7c604d0e",    // hyphen misplaced
        "g6b39a1e-cb12-1bb4-9913-9e0d7c604d0e",    // not hex
        "{c6b39a1e-cb12-1bb4-9913-9e0d7c604d0e}",  // braces
        " c6b39a1e-cb12-1bb4-9913-9e0d7c604d0e",   // leading space
        "c6b39a1e-cb12-1bb4-9913-9e0d7c604d0e ",   // trailing space
        "c6b39a1e+cb12-1bb4-9913-9e0d7c604d0e",    // wrong separator
    };
    for (const char* text : malformed) {
        SCOPED_TRACE(text);
        EXPECT_EQ(uuid_from_text(text), nullptr);
    }
}

TEST(CFUUID, EqualBytesShareOneCountedObjectThatGoesWithItsLastReference)
{
    CFUUIDBytes bytes = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16 };
    CFUUIDRef first = CFUUIDCreateFromUUIDBytes(kCFAllocatorDefault, bytes);
    CFUUIDRef second = CFUUIDCreateFromUUIDBytes(kCFAllocatorDefault, bytes);
    EXPECT_EQ(first, second);
    // Two creates from equal bytes yield one object with count 2, not two objects with count 1
    // each.
    EXPECT_EQ(CFGetRetainCount(first), 2);
    EXPECT_EQ(CFGetTypeID(first), CFUUIDGetTypeID());
    CFRelease(second);
    EXPECT_EQ(CFGetRetainCount(first), 1);
    CFRelease(first);

    // A new one after the last went (the sanitizer build would catch a stale table entry).
    CFUUIDRef again = CFUUIDCreateFromUUIDBytes(kCFAllocatorDefault, bytes);
    // Created again after the last release, the object starts at count 1 and still reads back the
    // same bytes.
    EXPECT_EQ(CFGetRetainCount(again), 1);
    CFUUIDBytes read_back = CFUUIDGetUUIDBytes(again);
    EXPECT_EQ(std::memcmp(&read_back, &bytes, sizeof bytes), 0);
    CFRelease(again);

    // Constant UUIDs ignore retain and release.
    CFUUIDRef constant = IUnknownUUID;
    // The release comes before the retain: on a counted object with count 1, this order would free
    // it first.
    CFIndex count = CFGetRetainCount(constant);
    CFRelease(constant);
    CFRetain(constant);
    EXPECT_EQ(CFGetRetainCount(constant), count);
    EXPECT_EQ(constant, IUnknownUUID);
}

TEST(CFString, ConvertsOnlyWhatFitsAndIsValid)
{
    // Eight letters need nine bytes with the terminator, so exact succeeds and short_by_one fails.
    CFStringRef ascii = CFStringCreateWithCString(kCFAllocatorDefault, "SornGUID", kCFStringEncodingASCII);
    ASSERT_NE(ascii, nullptr);
    EXPECT_EQ(CFStringGetLength(ascii), 8);
    char exact[9];
    EXPECT_TRUE(CFStringGetCString(ascii, exact, sizeof exact, kCFStringEncodingUTF8));
    EXPECT_STREQ(exact, "SornGUID");
    char short_by_one[8];
    EXPECT_FALSE(CFStringGetCString(ascii, short_by_one, sizeof short_by_one, kCFStringEncodingUTF8));
    EXPECT_EQ(CFGetTypeID(ascii), CFStringGetTypeID());

    // Nine UTF-16 units: "Zelk-", a two-byte letter, a space, and a character outside the
    // basic plane that needs a surrogate pair.
    const char* utf8 = "Zelk-\xC3\xAF \xF0\x9F\x8E\xB9";
    CFStringRef wide = CFStringCreateWithCString(kCFAllocatorDefault, utf8, kCFStringEncodingUTF8);
    ASSERT_NE(wide, nullptr);
    EXPECT_EQ(CFStringGetLength(wide), 9);
    char buffer[32];
    // ASCII cannot hold the non-ASCII characters, so this fails even though the buffer is large
    // enough.
    EXPECT_FALSE(CFStringGetCString(wide, buffer, sizeof buffer, kCFStringEncodingASCII));
    EXPECT_TRUE(CFStringGetCString(wide, buffer, sizeof buffer, kCFStringEncodingUTF8));
    EXPECT_STREQ(buffer, utf8);

    // Creation validates its input: non-ASCII bytes declared as ASCII, and truncated, overlong or
    // surrogate-encoding UTF-8, each give null.
    EXPECT_EQ(CFStringCreateWithCString(kCFAllocatorDefault, utf8, kCFStringEncodingASCII), nullptr);
    EXPECT_EQ(CFStringCreateWithCString(kCFAllocatorDefault, "bad \xC3", kCFStringEncodingUTF8), nullptr);
    EXPECT_EQ(CFStringCreateWithCString(kCFAllocatorDefault, "overlong \xC0\xAF", kCFStringEncodingUTF8), nullptr);
    EXPECT_EQ(CFStringCreateWithCString(kCFAllocatorDefault, "surrogate \xED\xA0\x80", kCFStringEncodingUTF8), nullptr);
    CFRelease(ascii);
    CFRelease(wide);
}

TEST(CFString, ConstantsAreSharedAndCompareByText)
{
    CFStringRef constant = CFSTR("GUID");
    // Two CFSTR uses of the same literal give one object, and retain and release leave its count
    // unchanged, even with one release more than retains.
    EXPECT_EQ(constant, CFSTR("GUID"));
    CFIndex count = CFGetRetainCount(constant);
    CFRetain(constant);
    CFRelease(constant);
    CFRelease(constant);
    EXPECT_EQ(CFGetRetainCount(constant), count);

    CFStringRef made = CFStringCreateWithCString(kCFAllocatorDefault, "GUID", kCFStringEncodingUTF8);
    EXPECT_NE(made, constant);
    EXPECT_TRUE(CFEqual(made, constant));
    EXPECT_EQ(CFHash(made), CFHash(constant));
    EXPECT_EQ(CFStringCompare(made, constant, 0), kCFCompareEqualTo);
    // Without options, strings compare by character value, so lower-case guid sorts after GUID;
    // case-insensitively, GUI is a prefix and sorts first.
    EXPECT_EQ(CFStringCompare(CFSTR("guid"), constant, 0), kCFCompareGreaterThan);
    EXPECT_EQ(CFStringCompare(CFSTR("guid"), constant, kCFCompareCaseInsensitive), kCFCompareEqualTo);
    EXPECT_EQ(CFStringCompare(CFSTR("GUI"), constant, kCFCompareCaseInsensitive), kCFCompareLessThan);
    // CFEqual stays case-sensitive even though the case-insensitive compare found the two equal.
    EXPECT_FALSE(CFEqual(CFSTR("guid"), constant));
    CFRelease(made);
}

TEST(CFNumber, KeepsValuesAndRefusesNarrowingThatLoses)
{
    // The value needs more than 32 bits, so the narrowing read below must refuse it.
    const uint64_t guid = 0x000A92010A000ABCull;
    CFNumberRef wide = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &guid);
    ASSERT_NE(wide, nullptr);
    EXPECT_EQ(CFNumberGetType(wide), kCFNumberSInt64Type);
    SInt64 back = 0;
    EXPECT_TRUE(CFNumberGetValue(wide, kCFNumberSInt64Type, &back));
    EXPECT_EQ(uint64_t(back), guid);
    SInt32 narrow = 0;
    EXPECT_FALSE(CFNumberGetValue(wide, kCFNumberSInt32Type, &narrow));

    const SInt32 small = -7;
    CFNumberRef thirty_two = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &small);
    // Widening a 32-bit number succeeds, and numbers stored as different types compare equal by
    // value.
    EXPECT_TRUE(CFNumberGetValue(thirty_two, kCFNumberSInt64Type, &back));
    EXPECT_EQ(back, -7);
    const SInt64 same = -7;
    CFNumberRef sixty_four = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &same);
    EXPECT_TRUE(CFEqual(thirty_two, sixty_four));
    EXPECT_FALSE(CFEqual(thirty_two, wide));
    // An unknown type code gives null rather than a number.
    EXPECT_EQ(CFNumberCreate(kCFAllocatorDefault, 99, &same), nullptr);
    CFRelease(wide);
    CFRelease(thirty_two);
    CFRelease(sixty_four);
}

TEST(CFData, CopiesBytes)
{
    UInt8 bytes[4] = { 0x4C, 0x10, 0x00, 0x00 };
    CFDataRef data = CFDataCreate(kCFAllocatorDefault, bytes, 4);
    // Changing the source after CFDataCreate must not show through, which shows that the bytes
    // were copied.
    bytes[0] = 0;
    ASSERT_EQ(CFDataGetLength(data), 4);
    EXPECT_EQ(CFDataGetBytePtr(data)[0], 0x4C);
    UInt8 middle[2];
    CFDataGetBytes(data, CFRangeMake(1, 2), middle);
    EXPECT_EQ(middle[0], 0x10);
    EXPECT_EQ(middle[1], 0x00);
    // A negative length is refused with null.
    EXPECT_EQ(CFDataCreate(kCFAllocatorDefault, bytes, -1), nullptr);
    CFRelease(data);
}

TEST(CFDictionary, RetainsKeysAndValuesWhileItHoldsThem)
{
    CFMutableDictionaryRef dictionary = CFDictionaryCreateMutable(kCFAllocatorDefault, 0,
        &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    const SInt64 guid = 42;
    CFNumberRef number = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &guid);
    CFStringRef key = CFStringCreateWithCString(kCFAllocatorDefault, "GUID", kCFStringEncodingUTF8);

    CFDictionarySetValue(dictionary, key, number);
    // The CFType callbacks retain both key and value, raising each count from 1 to 2.
    EXPECT_EQ(CFGetRetainCount(number), 2);
    EXPECT_EQ(CFGetRetainCount(key), 2);
    CFRelease(number);   // the dictionary keeps it alive
    // Keys are found by value, not by object.
    EXPECT_EQ(CFDictionaryGetValue(dictionary, CFSTR("GUID")), number);
    EXPECT_TRUE(CFDictionaryContainsKey(dictionary, CFSTR("GUID")));
    // Lookup is case-sensitive.
    EXPECT_EQ(CFDictionaryGetValue(dictionary, CFSTR("guid")), nullptr);
    SInt64 read = 0;
    EXPECT_TRUE(CFNumberGetValue(static_cast<CFNumberRef>(CFDictionaryGetValue(dictionary, key)),
        kCFNumberSInt64Type, &read));
    EXPECT_EQ(read, 42);

    // Replacing the value under an equal key releases the old value and keeps the first key.
    CFStringRef value = CFStringCreateWithCString(kCFAllocatorDefault, "x", kCFStringEncodingUTF8);
    // An extra retain keeps number alive after the dictionary drops it, so its count can be seen
    // falling from 2 to 1.
    CFRetain(number);
    CFDictionarySetValue(dictionary, CFSTR("GUID"), value);
    EXPECT_EQ(CFGetRetainCount(number), 1);
    EXPECT_EQ(CFGetRetainCount(value), 2);
    EXPECT_EQ(CFGetRetainCount(key), 2);
    EXPECT_EQ(CFDictionaryGetCount(dictionary), 1);
    // Setting the value it already holds keeps it alive.
    CFDictionarySetValue(dictionary, key, value);
    EXPECT_EQ(CFGetRetainCount(value), 2);

    // Removing the pair releases both key and value, leaving only the test's own references.
    CFDictionaryRemoveValue(dictionary, key);
    EXPECT_EQ(CFGetRetainCount(key), 1);
    EXPECT_EQ(CFGetRetainCount(value), 1);
    EXPECT_EQ(CFDictionaryGetCount(dictionary), 0);

    CFDictionarySetValue(dictionary, key, value);
    EXPECT_EQ(CFGetRetainCount(dictionary), 1);
    // Destroying a dictionary that still holds a pair releases that pair, as the counts of 1 below
    // show.
    CFRelease(dictionary);
    EXPECT_EQ(CFGetRetainCount(key), 1);
    EXPECT_EQ(CFGetRetainCount(value), 1);
    // Balances the extra retain taken before the value was replaced.
    CFRelease(number);
    CFRelease(key);
    CFRelease(value);
}

void collect_pair(const void* key, const void* value, void* context)
{
    auto* pairs = static_cast<std::vector<std::pair<const void*, const void*>>*>(context);
    pairs->push_back({ key, value });
}

TEST(CFDictionary, PlainPointersAndEquality)
{
    // Null callbacks store raw pointers without retaining them and compare keys by address, so
    // stack ints can serve as keys.
    CFMutableDictionaryRef plain = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, nullptr, nullptr);
    int a = 0, b = 0;
    CFDictionarySetValue(plain, &a, &b);
    CFDictionarySetValue(plain, &b, &a);
    EXPECT_EQ(CFDictionaryGetValue(plain, &a), &b);
    std::vector<std::pair<const void*, const void*>> pairs;
    CFDictionaryApplyFunction(plain, collect_pair, &pairs);
    // The expected vector fixes the visiting order as the order of insertion.
    EXPECT_EQ(pairs, (std::vector<std::pair<const void*, const void*>> { { &a, &b }, { &b, &a } }));
    CFRelease(plain);

    auto make = [](const char* key, SInt32 value) {
        CFMutableDictionaryRef dictionary = CFDictionaryCreateMutable(kCFAllocatorDefault, 0,
            &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
        CFNumberRef number = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &value);
        CFStringRef name = CFStringCreateWithCString(kCFAllocatorDefault, key, kCFStringEncodingUTF8);
        CFDictionarySetValue(dictionary, name, number);
        CFRelease(number);
        CFRelease(name);
        return dictionary;
    };
    CFMutableDictionaryRef one = make("vendor-id", 0x104C);
    CFMutableDictionaryRef same = make("vendor-id", 0x104C);
    CFMutableDictionaryRef other = make("vendor-id", 0x1033);
    // Dictionaries compare by content: equal key text and equal number values make them equal.
    EXPECT_TRUE(CFEqual(one, same));
    EXPECT_FALSE(CFEqual(one, other));
    CFRelease(one);
    CFRelease(same);
    CFRelease(other);
}

} // namespace
