// lsbom for a simulated volume: prints the paths of a sim/pkgdb bill of materials.
#include "BillOfMaterials.h"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    if (argc != 3 || std::strcmp(argv[1], "-s") != 0) {
        std::fprintf(stderr, "usage: lsbom -s FILE\n");
        return 1;
    }
    std::vector<std::string> paths;
    if (!zelk::sim::readBillOfMaterials(argv[2], paths)) {
        std::fprintf(stderr, "lsbom: %s: not a readable bill of materials\n", argv[2]);
        return 1;
    }
    for (const std::string& path : paths)
        std::printf("%s\n", path.c_str());
    return 0;
}
