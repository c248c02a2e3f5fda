// lsbom for a simulated volume: prints the paths of a sim/pkgdb bill of materials.
#include "BillOfMaterials.h"

#include <zelk/cli/CommandLine.h>

#include <cstdio>
#include <optional>

// Takes one bill-of-materials file and prints its paths one per line. -s is required because
// printing paths only is the sole output form, so a call without it is rejected when parsing.
int main(int argc, char** argv)
{
    bool pathsOnly = false;
    std::string file;
    CLI::App app { "Prints the paths of a bill of materials (a receipt's Contents/Archive.bom), one per line.\n"
                   "The uninstaller's helper: it reads the receipts with it." };
    zelk::cli::configure(app, "lsbom");
    app.add_flag("-s", pathsOnly, "print the paths only (the one form there is)")->required();
    app.add_option("FILE", file, "the bill of materials")->required();
    // A status from parse means the command line has ended the run, and that status is returned as
    // is.
    if (std::optional<int> status = zelk::cli::parse(app, argc, argv))
        return *status;

    std::vector<std::string> paths;
    // Any file that readBillOfMaterials rejects, whether unreadable or lacking the exact header,
    // ends here with the same message.
    if (!zelk::sim::readBillOfMaterials(file, paths)) {
        std::fprintf(stderr, "lsbom: %s: not a readable bill of materials\n", file.c_str());
        return zelk::cli::kExitFailure;
    }
    for (const std::string& path : paths)
        std::printf("%s\n", path.c_str());
    return zelk::cli::kExitSuccess;
}
