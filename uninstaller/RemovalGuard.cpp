/*
 * Checks a removal path first by its text alone, then on disk. The disk check walks the parent
 * folders with lstat under the install root and cross-checks the last parent with realpath. Only
 * after that is the path marked for removal or reported absent. Because checkRemoval runs
 * syntacticRefusal first, the disk walk only sees absolute paths of at least two clean components.
 */
#include "RemovalGuard.h"

#include "UninstallerText.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace zelk::uninstaller {

namespace {

bool isControl(char c)
{
    auto byte = static_cast<unsigned char>(c);
    // Bytes below 0x20 and DEL count as control; bytes above 0x7f pass.
    return byte < 0x20 || byte == 0x7f;
}

std::vector<std::string> components(const std::string& absolutePath)
{
    std::vector<std::string> parts;
    // Starts after the leading "/": "/a/b" gives {"a","b"}, "/a//b/" gives {"a","","b",""}, and
    // "/" gives {""}.
    size_t start = 1;
    for (;;) {
        size_t slash = absolutePath.find('/', start);
        parts.push_back(absolutePath.substr(start, slash - start));
        if (slash == std::string::npos)
            return parts;
        start = slash + 1;
    }
}

} // namespace

std::string syntacticRefusal(const std::string& volumePath, const std::vector<std::string>& productNames)
{
    // Checked first, so a path of exactly kPathBufferSize characters is refused too.
    if (volumePath.size() >= kPathBufferSize)
        return "longer than the path buffer";
    if (volumePath.empty() || volumePath[0] != '/')
        return "not an absolute path";
    if (std::any_of(volumePath.begin(), volumePath.end(), isControl))
        return "holds a control character";
    std::vector<std::string> parts = components(volumePath);
    bool namesProduct = false;
    for (const std::string& part : parts) {
        if (part.empty())
            return "has an empty component";
        if (part == "." || part == "..")
            return "has a \".\" or \"..\" component";
        if (part[0] == '-')
            return "has a component beginning with \"-\"";
        for (const std::string& name : productNames)
            namesProduct = namesProduct || part.find(name) != std::string::npos;
    }
    // "/a" has one component and is refused; "/a/b" passes this test.
    if (parts.size() < 2)
        return "is the root or a top-level folder";
    if (!namesProduct)
        return "names no item of the product";
    return {};
}

RemovalCheck checkRemoval(const InstallRoot& root, const std::string& volumePath,
                          const std::vector<std::string>& productNames)
{
    RemovalCheck check;
    check.reason = syntacticRefusal(volumePath, productNames);
    if (!check.reason.empty())
        return check;

    // Walk the parents down from the root with lstat, so a link is seen rather than followed.
    std::vector<std::string> parts = components(volumePath);
    // For the system root the built path starts empty, giving "/a/b" rather than "//a/b".
    std::string current = root.isSystemRoot() ? "" : root.path();
    // Only the parents are walked; a parent that is missing or is not a folder means the item
    // cannot exist, so the verdict is Absent with no reason.
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        current += "/" + parts[i];
        struct stat info {};
        if (lstat(current.c_str(), &info) != 0) {
            if (errno == ENOENT || errno == ENOTDIR) {
                check.verdict = RemovalCheck::Verdict::Absent;
                return check;
            }
            check.reason = std::string("cannot examine a parent folder: ") + std::strerror(errno);
            return check;
        }
        if (S_ISLNK(info.st_mode)) {
            check.reason = "its parent folder " + current + " is a symbolic link";
            return check;
        }
        if (!S_ISDIR(info.st_mode)) {
            check.verdict = RemovalCheck::Verdict::Absent;
            return check;
        }
    }

    // Second, independent check: the parent resolves to exactly the path built above and lies
    // inside the root, whatever the walk may have missed.
    char resolved[PATH_MAX];
    std::string parent = current.empty() ? "/" : current;
    // The resolved text must equal the built path exactly, so a link anywhere above makes them
    // differ and the path is refused.
    if (realpath(parent.c_str(), resolved) == nullptr || parent != resolved
        || !(parent == root.path() || root.containsStrictly(parent))) {
        check.reason = "its parent folder does not resolve inside the install root";
        return check;
    }

    check.hostPath = current + "/" + parts.back();
    if (!root.containsStrictly(check.hostPath)) {
        check.reason = "outside the install root";
        return check;
    }
    struct stat info {};
    // lstat is used so that a dangling link still counts as present and is removed.
    if (lstat(check.hostPath.c_str(), &info) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            check.verdict = RemovalCheck::Verdict::Absent;
            return check;
        }
        check.reason = std::string("cannot examine it: ") + std::strerror(errno);
        return check;
    }
    check.verdict = RemovalCheck::Verdict::Remove;
    return check;
}

bool isSafePackageId(const std::string& id)
{
    // The first character must be a letter or digit, so ids such as "-f" or ".x" are refused.
    if (id.empty() || id.size() > 255 || !std::isalnum(static_cast<unsigned char>(id[0])))
        return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
    });
}

} // namespace zelk::uninstaller
