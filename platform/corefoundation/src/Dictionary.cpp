/*
 * Implements the mutable dictionary over key and value callbacks supplied by the caller. Entries
 * sit in a vector searched by find(), which every lookup, insert and removal goes through. Retain
 * callbacks run when a pair is stored; release callbacks run when it is replaced, removed, or the
 * dictionary is destroyed. The two kCFType callback sets route these hooks to CFRetain, CFRelease,
 * CFEqual and CFHash, so keys and values stored under them must be non-null objects.
 */
#include "Object.h"

#include <CoreFoundation/CFDictionary.h>

#include <vector>

namespace {

const void* retain_object(CFAllocatorRef, const void* value)
{
    return CFRetain(value);
}

void release_object(CFAllocatorRef, const void* value)
{
    CFRelease(value);
}

Boolean equal_objects(const void* a, const void* b)
{
    return CFEqual(a, b);
}

CFHashCode hash_object(const void* value)
{
    return CFHash(value);
}

} // namespace

// Field order is version, retain, release, copy-description (left null), equal, hash.
const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks = { 0, retain_object, release_object, nullptr,
    equal_objects, hash_object };
const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks = { 0, retain_object, release_object, nullptr,
    equal_objects };

// Pairs in insertion order, found by a scan that compares hashes first: the dictionaries of
// this system (matching dictionaries, property tables) hold a handful of keys.
struct ZelkCFDictionary final : cf::Object {
    static constexpr CFTypeID kTypeId = cf::kTypeDictionary;

    struct Entry {
        const void* key;
        const void* value;
        CFHashCode key_hash;
    };

    // A null callback pointer becomes a zeroed set: nothing is retained or released, and keys are
    // matched by pointer identity and hashed by address.
    ZelkCFDictionary(const CFDictionaryKeyCallBacks* keys, const CFDictionaryValueCallBacks* values)
        : m_keys(keys ? *keys : CFDictionaryKeyCallBacks {})
        , m_values(values ? *values : CFDictionaryValueCallBacks {})
    {
        assert(m_keys.version == 0 && m_values.version == 0);
    }

    ~ZelkCFDictionary() override
    {
        for (const Entry& entry : m_entries)
            drop(entry);
    }

    CFTypeID type_id() const override { return kTypeId; }
    bool equals(const cf::Object& other) const override;
    // The count serves as the hash: it is cheap, and dictionaries that compare equal always have
    // the same count.
    CFHashCode hash() const override { return CFHashCode(m_entries.size()); }

    CFHashCode hash_key(const void* key) const
    {
        return m_keys.hash ? m_keys.hash(key) : CFHashCode(reinterpret_cast<uintptr_t>(key));
    }

    // Identical pointers match before any equal callback runs, so a missing equal callback means
    // matching by pointer identity alone.
    bool same_key(const void* a, const void* b) const { return a == b || (m_keys.equal && m_keys.equal(a, b)); }

    bool same_value(const void* a, const void* b) const
    {
        return a == b || (m_values.equal && m_values.equal(a, b));
    }

    const Entry* find(const void* key) const
    {
        // The probe is hashed once, and stored hashes are compared first, so most non-matching
        // entries never reach the equal callback.
        CFHashCode hash = hash_key(key);
        for (const Entry& entry : m_entries) {
            if (entry.key_hash == hash && same_key(entry.key, key))
                return &entry;
        }
        return nullptr;
    }

    void drop(const Entry& entry)
    {
        if (m_keys.release)
            m_keys.release(kCFAllocatorDefault, entry.key);
        if (m_values.release)
            m_values.release(kCFAllocatorDefault, entry.value);
    }

    const void* keep_key(const void* key) const { return m_keys.retain ? m_keys.retain(kCFAllocatorDefault, key) : key; }
    const void* keep_value(const void* value) const
    {
        return m_values.retain ? m_values.retain(kCFAllocatorDefault, value) : value;
    }

    const CFDictionaryKeyCallBacks m_keys;
    const CFDictionaryValueCallBacks m_values;
    std::vector<Entry> m_entries;
};

bool ZelkCFDictionary::equals(const cf::Object& other) const
{
    const auto& theirs = static_cast<const ZelkCFDictionary&>(other);
    if (theirs.m_entries.size() != m_entries.size())
        return false;
    for (const Entry& entry : m_entries) {
        // Each key is looked up through the other dictionary's own callbacks; insertion order
        // plays no part.
        const Entry* match = theirs.find(entry.key);
        if (!match || !same_value(entry.value, match->value))
            return false;
    }
    return true;
}

CFTypeID CFDictionaryGetTypeID(void)
{
    return cf::kTypeDictionary;
}

CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef, CFIndex capacity,
    const CFDictionaryKeyCallBacks* keyCallBacks, const CFDictionaryValueCallBacks* valueCallBacks)
{
    auto* dictionary = new ZelkCFDictionary(keyCallBacks, valueCallBacks);
    if (capacity > 0)
        dictionary->m_entries.reserve(size_t(capacity));
    return dictionary;
}

CFIndex CFDictionaryGetCount(CFDictionaryRef theDict)
{
    return CFIndex(cf::as<ZelkCFDictionary>(theDict)->m_entries.size());
}

const void* CFDictionaryGetValue(CFDictionaryRef theDict, const void* key)
{
    const auto* entry = cf::as<ZelkCFDictionary>(theDict)->find(key);
    return entry ? entry->value : nullptr;
}

Boolean CFDictionaryContainsKey(CFDictionaryRef theDict, const void* key)
{
    return cf::as<ZelkCFDictionary>(theDict)->find(key) != nullptr;
}

void CFDictionarySetValue(CFMutableDictionaryRef theDict, const void* key, const void* value)
{
    auto* dictionary = cf::as<ZelkCFDictionary>(theDict);
    // find returns a pointer into this dictionary's own vector, so writing through it changes the
    // stored entry.
    auto* entry = const_cast<ZelkCFDictionary::Entry*>(dictionary->find(key));
    // An existing key keeps the key pointer stored first; the key passed now is neither retained
    // nor stored.
    if (entry) {
        // Keep the new value before letting the old one go: they may be the same object.
        const void* old_value = entry->value;
        entry->value = dictionary->keep_value(value);
        if (dictionary->m_values.release)
            dictionary->m_values.release(kCFAllocatorDefault, old_value);
        return;
    }
    CFHashCode hash = dictionary->hash_key(key);
    // A new pair is appended, so iteration follows insertion order.
    dictionary->m_entries.push_back({ dictionary->keep_key(key), dictionary->keep_value(value), hash });
}

void CFDictionaryRemoveValue(CFMutableDictionaryRef theDict, const void* key)
{
    auto* dictionary = cf::as<ZelkCFDictionary>(theDict);
    const auto* entry = dictionary->find(key);
    if (!entry)
        return;
    // Copied first because erase shifts later entries and invalidates the pointer. The release
    // callbacks then run only after the pair has left the vector.
    ZelkCFDictionary::Entry removed = *entry;
    dictionary->m_entries.erase(dictionary->m_entries.begin() + (entry - dictionary->m_entries.data()));
    dictionary->drop(removed);
}

void CFDictionaryApplyFunction(CFDictionaryRef theDict, CFDictionaryApplierFunction applier, void* context)
{
    assert(applier);
    // Walks the entry vector directly, so the applier must not add or remove entries of this
    // dictionary while it runs.
    for (const auto& entry : cf::as<ZelkCFDictionary>(theDict)->m_entries)
        applier(entry.key, entry.value, context);
}
