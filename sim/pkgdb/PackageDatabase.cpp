/*
 * Stores each package as a pair of files in the receipts directory: <id>.pkginfo holds the record
 * and <id>.files its paths, one per line. A package counts as present whenever its record file
 * exists. For that reason add writes the file list before the record, and forget removes the
 * record before the file list. Every method that takes an id checks it with isStorableId, directly
 * or through contains, so an id always names a file directly inside the directory. A record
 * written with forgetFails carries a fault line, and forget refuses to remove any record that has
 * it.
 */
#include "PackageDatabase.h"

#include "BillOfMaterials.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <sstream>
#include <zelk/files/GuardedFile.h>
#include <zelk/files/GuardedWriter.h>

namespace zelk::sim {

namespace {
constexpr const char* kRecordSuffix = ".pkginfo";
constexpr const char* kFilesSuffix = ".files";
constexpr const char* kForgetFault = "fault: forget-fails";

bool endsWith(const std::string& text, const std::string& suffix)
{
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}
} // namespace

PackageDatabase::PackageDatabase(std::string volume)
    : m_volume(std::move(volume))
{
    // Trailing slashes are dropped so paths join with a single "/". For example, "/" becomes empty
    // and the directory then becomes "/var/db/receipts".
    while (!m_volume.empty() && m_volume.back() == '/')
        m_volume.pop_back();
}

bool PackageDatabase::isStorableId(const std::string& id)
{
    if (id.empty() || id == "." || id == "..")
        return false;
    return std::none_of(id.begin(), id.end(), [](char c) {
        // Bytes from 0x80 up pass, since the cast to unsigned char keeps them above 0x20.
        return c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
}

std::string PackageDatabase::directory() const { return m_volume + "/var/db/receipts"; }
std::string PackageDatabase::recordPath(const std::string& id) const { return directory() + "/" + id + kRecordSuffix; }
std::string PackageDatabase::filesPath(const std::string& id) const { return directory() + "/" + id + kFilesSuffix; }

bool PackageDatabase::add(const PackageRecord& record, std::string* error)
{
    if (!isStorableId(record.id))
        return false;
    if (!makeDirectories(directory())) {
        // When the folder cannot be made, the error names the record path, the file the caller
        // asked to store.
        if (error)
            *error = zelk::files::not_saved(recordPath(record.id), "its folder cannot be made");
        return false;
    }
    std::ostringstream list;
    for (const std::string& path : record.files)
        list << path << '\n';
    std::ostringstream info;
    // The record holds one "key: value" line each for id, version, a fixed volume "/" and an empty
    // location.
    info << "id: " << record.id << "\nversion: " << record.version << "\nvolume: /\nlocation:\n";
    if (record.forgetFails)
        info << kForgetFault << '\n';
    // The file list first: a record is never there without its files.
    for (const auto& [path, text] : { std::pair { filesPath(record.id), list.str() }, std::pair { recordPath(record.id), info.str() } }) {
        if (const std::string why = zelk::files::write_file(path, text); !why.empty()) {
            if (error)
                *error = zelk::files::not_saved(path, why);
            return false;
        }
    }
    return true;
}

std::vector<std::string> PackageDatabase::packageIds() const
{
    std::vector<std::string> ids;
    DIR* dir = opendir(directory().c_str());
    if (dir == nullptr)
        return ids;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (endsWith(name, kRecordSuffix))
            ids.push_back(name.substr(0, name.size() - std::string(kRecordSuffix).size()));
    }
    closedir(dir);
    // Sorted because readdir returns entries in no fixed order.
    std::sort(ids.begin(), ids.end());
    return ids;
}

bool PackageDatabase::contains(const std::string& id) const
{
    // Only the record file is checked, so a package whose file list is missing still counts as
    // present.
    return isStorableId(id) && access(recordPath(id).c_str(), F_OK) == 0;
}

bool PackageDatabase::files(const std::string& id, std::vector<std::string>& paths) const
{
    if (!contains(id))
        return false;
    const zelk::files::Contents contents = zelk::files::read_file(filesPath(id), zelk::files::kSettingsMaxBytes);
    std::istringstream list(contents.bytes);
    paths.clear();
    for (std::string line; std::getline(list, line);)
        paths.push_back(line);
    // Any outcome other than refused returns true, with the paths parsed from whatever bytes came
    // back.
    return contents.outcome != zelk::files::Outcome::refused;
}

PackageDatabase::ForgetResult PackageDatabase::forget(const std::string& id)
{
    if (!contains(id))
        return ForgetResult::Unknown;
    std::istringstream info(zelk::files::read_file(recordPath(id), zelk::files::kDescriptionMaxBytes).bytes);
    for (std::string line; std::getline(info, line);) {
        // A record carrying the fault line fails before anything is removed.
        if (line == kForgetFault)
            return ForgetResult::Failed;
    }
    // The record goes first: once it is gone, the package is no longer contained, whatever happens
    // to the file list.
    if (unlink(recordPath(id).c_str()) != 0)
        return ForgetResult::Failed;
    // The result is ignored. A leftover file list has no record, so it is neither listed nor
    // contained.
    unlink(filesPath(id).c_str());
    return ForgetResult::Forgotten;
}

} // namespace zelk::sim
