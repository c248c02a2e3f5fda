#pragma once
// Decides whether a path read from a receipt or the package database may be removed with
// administrator rights. The lists are not trusted: a receipt folder or a package id can be
// planted by anyone in the admin group, so a path is removed only when it plainly names one of
// the product's own items inside the install root.

#include "InstallRoot.h"

#include <string>
#include <vector>

namespace zelk::uninstaller {

struct RemovalCheck {
    enum class Verdict {
        Remove,  // exists, every parent is a real folder inside the root
        Absent,  // nothing there (already removed, for instance with a listed parent)
        Refused, // unsafe: left in place, `reason` says why
    };
    Verdict verdict = Verdict::Refused;
    std::string hostPath;
    std::string reason;
};

// Why `volumePath` (absolute, on the volume) may not be removed whatever the disk holds, or
// an empty string. Refused: paths that do not fit the program's path buffer; relative paths;
// control characters; empty, "." and ".." components; components beginning with "-"; the
// root and top-level folders; paths none of whose components holds one of `productNames`.
std::string syntacticRefusal(const std::string& volumePath, const std::vector<std::string>& productNames);

// The full check: the syntactic one, then the disk. Every parent folder between the root and
// the path must be a real folder, not a symbolic link, and must resolve to itself inside the
// root. The path itself may be a symbolic link: rm removes the link, not what it points to.
RemovalCheck checkRemoval(const InstallRoot& root, const std::string& volumePath,
                          const std::vector<std::string>& productNames);

// A package id made of letters, digits, ".", "_" and "-", beginning with a letter or a digit,
// at most 255 characters: safe as a single tool argument and as a record name.
bool isSafePackageId(const std::string& id);

} // namespace zelk::uninstaller
