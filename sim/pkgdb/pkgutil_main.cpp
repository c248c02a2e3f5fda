// pkgutil for a simulated volume: lists and forgets the package records of sim/pkgdb.
#include "PackageDatabase.h"

#include <cstdio>
#include <cstring>
#include <string>

using zelk::sim::PackageDatabase;

namespace {

int usage()
{
    std::fprintf(stderr, "usage: pkgutil [--volume DIR] --packages | --files ID | --forget ID\n");
    return 1;
}

std::string volumeName(const PackageDatabase& database)
{
    return database.volume().empty() ? "/" : database.volume();
}

} // namespace

int main(int argc, char** argv)
{
    std::string volume = "/";
    std::string command;
    std::string id;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        if (argument == "--volume" && i + 1 < argc)
            volume = argv[++i];
        else if (argument == "--packages" && command.empty())
            command = argument;
        else if ((argument == "--files" || argument == "--forget") && command.empty() && i + 1 < argc)
            command = argument, id = argv[++i];
        else
            return usage();
    }
    PackageDatabase database(volume);
    if (command == "--packages") {
        for (const std::string& packageId : database.packageIds())
            std::printf("%s\n", packageId.c_str());
        return 0;
    }
    if (command == "--files") {
        std::vector<std::string> paths;
        if (!database.files(id, paths)) {
            std::fprintf(stderr, "No receipt for '%s' found at '%s'.\n", id.c_str(), volumeName(database).c_str());
            return 1;
        }
        for (const std::string& path : paths)
            std::printf("%s\n", path.c_str());
        return 0;
    }
    if (command == "--forget") {
        switch (database.forget(id)) {
        case PackageDatabase::ForgetResult::Forgotten:
            std::printf("Forgot package '%s' on '%s'.\n", id.c_str(), volumeName(database).c_str());
            return 0;
        case PackageDatabase::ForgetResult::Unknown:
            std::fprintf(stderr, "No receipt for '%s' found at '%s'.\n", id.c_str(), volumeName(database).c_str());
            return 1;
        case PackageDatabase::ForgetResult::Failed:
            std::fprintf(stderr, "Could not forget '%s' on '%s'.\n", id.c_str(), volumeName(database).c_str());
            return 1;
        }
    }
    return usage();
}
