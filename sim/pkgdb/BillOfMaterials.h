#pragma once
// Old-style receipts: a bill of materials per receipt bundle (format in README.md).

#include <string>
#include <vector>

namespace zelk::sim {

// Writes a bill of materials holding `paths` (each "." or "./...") through the guarded writer;
// false with *error ("<file> not saved (<reason>)") when it cannot be written, the old file whole.
bool writeBillOfMaterials(const std::string& file, const std::vector<std::string>& paths, std::string* error = nullptr);

// Reads the paths of a bill of materials; false when the file is missing or not one.
bool readBillOfMaterials(const std::string& file, std::vector<std::string>& paths);

// Creates <volume>/Library/Receipts/<bundleName>/Contents/Archive.bom holding `paths`.
bool writeReceipt(const std::string& volume, const std::string& bundleName,
                  const std::vector<std::string>& paths);

// Creates `directory` and its missing parents; false on failure.
bool makeDirectories(const std::string& directory);

} // namespace zelk::sim
