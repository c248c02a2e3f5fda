#pragma once
// The package database of a simulated volume: one record and one file list per package, under
// <volume>/var/db/receipts (format in README.md). Not thread-safe; each program or test owns
// its instance. Every call reads or writes the files afresh.

#include <string>
#include <vector>

namespace zelk::sim {

struct PackageRecord {
    std::string id;
    std::string version = "1.0";
    std::vector<std::string> files; // relative to the install location, no "./" prefix
    bool forgetFails = false;       // simulator fault: forgetting this package fails
};

class PackageDatabase {
public:
    enum class ForgetResult { Forgotten, Unknown, Failed };

    explicit PackageDatabase(std::string volume);

    // An id that names exactly one record file in the database directory (no "/", not "." or
    // "..", no control characters). Anything else is unknown.
    static bool isStorableId(const std::string& id);

    const std::string& volume() const { return m_volume; }
    std::string directory() const;

    // Writes the record and its file list, each replaced whole through the guarded writer; false
    // with *error ("<path> not saved (<reason>)") when one cannot be written.
    bool add(const PackageRecord& record, std::string* error = nullptr);
    std::vector<std::string> packageIds() const;
    bool files(const std::string& id, std::vector<std::string>& paths) const;
    bool contains(const std::string& id) const;
    ForgetResult forget(const std::string& id);

private:
    std::string recordPath(const std::string& id) const;
    std::string filesPath(const std::string& id) const;

    std::string m_volume; // without a trailing "/"; empty for "/"
};

} // namespace zelk::sim
