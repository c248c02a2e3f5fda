/*
 * Writes and reads bill-of-materials files: a fixed header line, then one path per line. Also
 * builds the receipt bundle folders that hold them. writeReceipt creates the Contents folder with
 * makeDirectories first and writes Archive.bom inside it only if that succeeds.
 */
#include "BillOfMaterials.h"

#include <sys/stat.h>

#include <cerrno>
#include <sstream>
#include <zelk/files/GuardedFile.h>
#include <zelk/files/GuardedWriter.h>

namespace zelk::sim {

namespace {
constexpr const char* kHeader = "ZELKBOM 1";
}

bool makeDirectories(const std::string& directory)
{
    // The search starts at 1 so a leading "/" never yields an empty first prefix. For "/v/Library"
    // the prefixes are "/v" and then, once find gives npos, the whole string.
    for (size_t slash = directory.find('/', 1); ; slash = directory.find('/', slash + 1)) {
        std::string prefix = directory.substr(0, slash);
        // A folder that already exists (EEXIST) counts as made, so repeating the call succeeds.
        if (!prefix.empty() && mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
        if (slash == std::string::npos)
            return true;
    }
}

bool writeBillOfMaterials(const std::string& file, const std::vector<std::string>& paths, std::string* error)
{
    std::string text = std::string(kHeader) + '\n';
    for (const std::string& path : paths)
        text += path + '\n';
    // An empty reason means the write succeeded; only then is true returned, and *error is filled
    // only when a pointer was given.
    const std::string why = zelk::files::write_file(file, text);
    if (!why.empty() && error)
        *error = zelk::files::not_saved(file, why);
    return why.empty();
}

bool readBillOfMaterials(const std::string& file, std::vector<std::string>& paths)
{
    const zelk::files::Contents contents = zelk::files::read_file(file, zelk::files::kSettingsMaxBytes);
    if (contents.outcome != zelk::files::Outcome::read)
        return false;
    std::istringstream in(contents.bytes);
    std::string line;
    // The header must match exactly. paths is cleared only after it does, so a rejected file
    // leaves the caller's vector untouched.
    if (!std::getline(in, line) || line != kHeader)
        return false;
    paths.clear();
    while (std::getline(in, line))
        paths.push_back(line);
    return true;
}

bool writeReceipt(const std::string& volume, const std::string& bundleName,
                  const std::vector<std::string>& paths)
{
    std::string contents = volume + "/Library/Receipts/" + bundleName + "/Contents";
    return makeDirectories(contents) && writeBillOfMaterials(contents + "/Archive.bom", paths);
}

} // namespace zelk::sim
