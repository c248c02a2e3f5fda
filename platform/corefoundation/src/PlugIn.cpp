#include "Array.h"
#include "PlugInInfo.h"
#include "Url.h"

#include <CoreFoundation/CFPlugIn.h>
#include <CoreFoundation/ZelkCFExtensions.h>
#include <zelk/files/GuardedFile.h>

#include <climits>
#include <cstdlib>
#include <dlfcn.h>
#include <map>
#include <mutex>

// A registered bundle. Lives for the rest of the process (immortal), so factories found in
// the registry always point at a live plug-in and its code is never unloaded under an instance.
struct ZelkCFPlugIn final : cf::Object {
    static constexpr CFTypeID kTypeId = cf::kTypePlugIn;

    ZelkCFPlugIn(std::string bundle_path, cf::PlugInInfo info)
        : m_bundle_path(std::move(bundle_path))
        , m_info(std::move(info))
    {
        make_immortal();
    }

    CFTypeID type_id() const override { return kTypeId; }

    // The library's handle, loaded on first use; nullptr when it cannot be loaded.
    void* library()
    {
        std::lock_guard<std::mutex> lock(m_load_mutex);
        if (!m_handle)
            m_handle = ::dlopen((m_bundle_path + "/" + m_info.library).c_str(), RTLD_NOW | RTLD_LOCAL);
        return m_handle;
    }

    const std::string m_bundle_path;
    const cf::PlugInInfo m_info;

private:
    std::mutex m_load_mutex;
    void* m_handle = nullptr;
};

namespace {

struct FactoryEntry {
    ZelkCFPlugIn* plugin;
    std::string function;
};

// Every registered plug-in and factory, and the instance counts. Never freed.
struct PlugInRegistry {
    std::mutex mutex;
    std::map<std::string, ZelkCFPlugIn*> plugins;      // by canonical bundle path
    std::map<cf::UuidBytes, FactoryEntry> factories;
    std::map<cf::UuidBytes, CFIndex> instances;
};

PlugInRegistry& registry()
{
    static PlugInRegistry* registry = new PlugInRegistry;
    return *registry;
}

thread_local std::string t_last_refusal;

// The bundle's description, through the guarded reader: a FIFO, a device or an endless file
// there is refused, and the refusal kept for the caller to name.
std::optional<std::string> read_file(const std::string& path)
{
    zelk::files::Contents contents = zelk::files::read_file(path, zelk::files::kDescriptionMaxBytes);
    if (contents.outcome == zelk::files::Outcome::refused)
        t_last_refusal = zelk::files::refusal(path, contents.error);
    if (contents.outcome != zelk::files::Outcome::read)
        return std::nullopt;
    return std::move(contents.bytes);
}

// The factory ids of `plugin` (or of every plug-in) that serve `type`, in listing order.
CFArrayRef factories_for(const cf::UuidBytes& type, const ZelkCFPlugIn* only)
{
    std::vector<cf::UuidBytes> ids;
    {
        PlugInRegistry& all = registry();
        std::lock_guard<std::mutex> lock(all.mutex);
        for (const auto& [path, plugin] : all.plugins) {
            if (only && plugin != only)
                continue;
            for (const auto& entry : plugin->m_info.types) {
                if (entry.type == type)
                    ids.push_back(entry.factory);
            }
        }
    }
    std::vector<cf::Ref<cf::Object>> values;
    for (const auto& id : ids)
        values.push_back(cf::Ref<cf::Object>::adopt(cf::object_of(cf::make_uuid(id))));
    return new ZelkCFArray(std::move(values));
}

} // namespace

CFTypeID CFPlugInGetTypeID(void)
{
    return cf::kTypePlugIn;
}

const char* ZelkCFPlugInGetLastRefusal(void)
{
    return t_last_refusal.c_str();
}

CFPlugInRef CFPlugInCreate(CFAllocatorRef, CFURLRef plugInURL)
{
    t_last_refusal.clear();
    char canonical[PATH_MAX];
    if (!::realpath(cf::as<ZelkCFURL>(plugInURL)->m_path.c_str(), canonical))
        return nullptr;
    const std::string bundle(canonical);

    PlugInRegistry& all = registry();
    std::lock_guard<std::mutex> lock(all.mutex);
    if (auto it = all.plugins.find(bundle); it != all.plugins.end())
        return it->second;

    const std::string description = bundle + "/Info.txt";
    auto text = read_file(description);
    if (!text)
        return nullptr;
    auto info = cf::parse_plugin_info(*text);
    if (!info) {
        t_last_refusal = zelk::files::refusal(description, "it is no plug-in description");
        return nullptr;
    }
    for (const auto& factory : info->factories) {
        if (all.factories.count(factory.id))
            return nullptr;
    }
    auto* plugin = new ZelkCFPlugIn(bundle, std::move(*info));
    all.plugins.emplace(bundle, plugin);
    for (const auto& factory : plugin->m_info.factories)
        all.factories.emplace(factory.id, FactoryEntry { plugin, factory.function });
    return plugin;
}

CFArrayRef CFPlugInFindFactoriesForPlugInType(CFUUIDRef typeUUID)
{
    return factories_for(cf::bytes_of(typeUUID), nullptr);
}

CFArrayRef CFPlugInFindFactoriesForPlugInTypeInPlugIn(CFUUIDRef typeUUID, CFPlugInRef plugIn)
{
    return factories_for(cf::bytes_of(typeUUID), cf::as<ZelkCFPlugIn>(plugIn));
}

void* CFPlugInInstanceCreate(CFAllocatorRef allocator, CFUUIDRef factoryUUID, CFUUIDRef typeUUID)
{
    FactoryEntry entry {};
    {
        PlugInRegistry& all = registry();
        std::lock_guard<std::mutex> lock(all.mutex);
        auto it = all.factories.find(cf::bytes_of(factoryUUID));
        if (it == all.factories.end())
            return nullptr;
        entry = it->second;
    }
    // Loaded and called with no lock held: the library's initialisers and the factory may call
    // back into CFPlugIn.
    void* library = entry.plugin->library();
    if (!library)
        return nullptr;
    auto function = reinterpret_cast<CFPlugInFactoryFunction>(::dlsym(library, entry.function.c_str()));
    if (!function)
        return nullptr;
    return function(allocator, typeUUID);
}

void CFPlugInAddInstanceForFactory(CFUUIDRef factoryID)
{
    PlugInRegistry& all = registry();
    std::lock_guard<std::mutex> lock(all.mutex);
    ++all.instances[cf::bytes_of(factoryID)];
}

void CFPlugInRemoveInstanceForFactory(CFUUIDRef factoryID)
{
    PlugInRegistry& all = registry();
    std::lock_guard<std::mutex> lock(all.mutex);
    auto it = all.instances.find(cf::bytes_of(factoryID));
    if (it != all.instances.end() && it->second > 0)
        --it->second;
}

CFIndex ZelkCFPlugInGetInstanceCountForFactory(CFUUIDRef factoryID)
{
    PlugInRegistry& all = registry();
    std::lock_guard<std::mutex> lock(all.mutex);
    auto it = all.instances.find(cf::bytes_of(factoryID));
    return it == all.instances.end() ? 0 : it->second;
}
