// pkgutil for a simulated volume: lists and forgets the package records of sim/pkgdb.
#include "PackageDatabase.h"

#include <zelk/cli/CommandLine.h>

#include <cstdio>
#include <optional>
#include <string>

using zelk::sim::PackageDatabase;

namespace {

// The database stores the root volume as an empty string, so messages show "/" for it.
std::string volumeName(const PackageDatabase& database)
{
    return database.volume().empty() ? "/" : database.volume();
}

} // namespace

int main(int argc, char** argv)
{
    std::string volume = "/";
    bool packages = false;
    std::string filesOf;
    std::string forget;
    CLI::App app { "Lists and forgets the package records of a volume. The uninstaller's helper: it reads\n"
                   "the package database with it." };
    zelk::cli::configure(app, "pkgutil");
    app.add_option("--volume", volume, "the volume whose records are read (default /)")->type_name("DIR");
    CLI::Option* listing = app.add_flag("--packages", packages, "the ids of the recorded packages, sorted, one per line");
    CLI::Option* files = app.add_option("--files", filesOf, "the package's paths, one per line")->type_name("ID");
    CLI::Option* forgetting = app.add_option("--forget", forget, "removes the package's record and file list")
                                  ->type_name("ID");
    // The excludes make the three modes mutually exclusive. The check after parsing makes one of
    // them required, so exactly one mode runs.
    listing->excludes(files)->excludes(forgetting);
    files->excludes(forgetting);
    if (std::optional<int> status = zelk::cli::parse(app, argc, argv))
        return *status;
    // Each option tests true only when it was given on the command line.
    if (!*listing && !*files && !*forgetting)
        return zelk::cli::usage_error(app, "give one of --packages, --files ID and --forget ID");

    PackageDatabase database(volume);
    if (packages) {
        for (const std::string& packageId : database.packageIds())
            std::printf("%s\n", packageId.c_str());
        return zelk::cli::kExitSuccess;
    }
    // Only --files or --forget can remain at this point, so id is the argument of whichever was
    // given.
    const std::string& id = *files ? filesOf : forget;
    if (*files) {
        std::vector<std::string> paths;
        // An unknown id, an id that isStorableId rejects and a refused file-list read all report
        // that no receipt was found.
        if (!database.files(id, paths)) {
            std::fprintf(stderr, "No receipt for '%s' found at '%s'.\n", id.c_str(), volumeName(database).c_str());
            return zelk::cli::kExitFailure;
        }
        for (const std::string& path : paths)
            std::printf("%s\n", path.c_str());
        return zelk::cli::kExitSuccess;
    }
    // Forgotten and Unknown return directly; Failed breaks out to the shared message below.
    switch (database.forget(id)) {
    case PackageDatabase::ForgetResult::Forgotten:
        std::printf("Forgot package '%s' on '%s'.\n", id.c_str(), volumeName(database).c_str());
        return zelk::cli::kExitSuccess;
    case PackageDatabase::ForgetResult::Unknown:
        std::fprintf(stderr, "No receipt for '%s' found at '%s'.\n", id.c_str(), volumeName(database).c_str());
        return zelk::cli::kExitFailure;
    case PackageDatabase::ForgetResult::Failed:
        break;
    }
    // Reached only for Failed: a record carrying the forget fault, or one whose record file could
    // not be unlinked.
    std::fprintf(stderr, "Could not forget '%s' on '%s'.\n", id.c_str(), volumeName(database).c_str());
    return zelk::cli::kExitFailure;
}
