#include "Uninstaller.h"

#include "Authenticate.h"
#include "RemovalGuard.h"
#include "Trace.h"
#include "UninstallerText.h"

#include <Carbon/Carbon.h>
#include <zelk/platform/HostTool.h>

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zelk::uninstaller {

namespace {

bool contains(const std::string& line, const char* name)
{
    return line.find(name) != std::string::npos;
}

const std::vector<std::string>& productNames()
{
    static const std::vector<std::string> s_names = {kDriverName, kPanelName, kProgramsName};
    return s_names;
}

bool namesProduct(const std::string& line)
{
    return std::any_of(productNames().begin(), productNames().end(),
                       [&line](const std::string& name) { return line.find(name) != std::string::npos; });
}

bool hasControl(const std::string& text)
{
    return std::any_of(text.begin(), text.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
}

void traceCommand(const ToolCommand& command)
{
    trace(" command: \"%s\"\n", printable(ToolRunner::commandLine(command)).c_str());
}

} // namespace

Uninstaller::Uninstaller(InstallRoot root, bool withPackageDatabase, AuthorizationRef* authorization)
    : m_root(std::move(root))
    , m_toolFolder(zelk::platform::hostToolDirectory())
    , m_withPackageDatabase(withPackageDatabase)
    , m_authorization(authorization)
{
    struct stat info {};
    if (stat(m_root.path().c_str(), &info) == 0)
        m_rootDevice = info.st_dev;
}

Uninstaller::Result Uninstaller::removeInstallation()
{
    if (removeReceipts() == Result::NotAuthenticated)
        return Result::NotAuthenticated;
    if (m_withPackageDatabase && removePackages() == Result::NotAuthenticated)
        return Result::NotAuthenticated;
    removeToolFolderLast();
    return Result::Finished;
}

ToolListing Uninstaller::listWith(const ToolCommand& command)
{
    traceCommand(command);
    ToolListing listing = m_runner.list(command);
    if (listing.status == ToolListing::Status::NotStarted)
        trace("\t%s\n", printable(listing.why).c_str());
    return listing;
}

bool Uninstaller::ensureAuthenticated()
{
    if (!m_authenticationTried) {
        m_authenticationTried = true;
        m_authenticated = Authenticate(m_authorization);
    }
    if (!m_authenticated)
        trace(" Could not Authenticate\n");
    return m_authenticated;
}

std::vector<std::string> Uninstaller::volumeArguments() const
{
    if (m_root.isSystemRoot())
        return {};
    return {"--volume", m_root.path()};
}

Uninstaller::Result Uninstaller::removeReceipts()
{
    // Only direct entries that are real folders, each name ended by a zero byte: a name
    // holding a line feed stays one record, and nested or planted files are not listed.
    ToolCommand find {kFindTool,
                      {m_root.hostPath(kReceiptsFolder), "-maxdepth", "1", "-type", "d", "-name",
                       kReceiptPattern, "-print0"},
                      false, '\0'};
    ToolListing receipts = listWith(find);
    for (const std::string& printedPath : receipts.lines) {
        if (!ensureAuthenticated())
            return Result::NotAuthenticated;
        removeReceipt(printedPath);
    }
    return Result::Finished;
}

void Uninstaller::removeReceipt(const std::string& printedPath)
{
    m_found = true;
    trace(" Now Processing: %s\n", printable(printedPath).c_str());

    std::string folderPrefix = m_root.hostPath(kReceiptsFolder) + "/";
    std::string name = printedPath.compare(0, folderPrefix.size(), folderPrefix) == 0
                     ? printedPath.substr(folderPrefix.size()) : std::string();
    std::string volumePath = std::string(kReceiptsFolder) + "/" + name;
    RemovalCheck receipt;
    if (name.empty() || name.find('/') != std::string::npos || hasControl(name)
        || fnmatch(kReceiptPattern, name.c_str(), 0) != 0) {
        receipt.reason = "not a receipt directly inside " + std::string(kReceiptsFolder);
    } else {
        receipt = checkRemoval(m_root, volumePath, {kDriverName});
        struct stat info {};
        if (receipt.verdict == RemovalCheck::Verdict::Remove
            && (lstat(receipt.hostPath.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))) {
            receipt.verdict = RemovalCheck::Verdict::Refused;
            receipt.reason = "not a folder";
        }
    }
    if (receipt.verdict != RemovalCheck::Verdict::Remove) {
        trace("\tRefusing receipt %s: %s\n", printable(printedPath).c_str(),
              receipt.reason.empty() ? "it is gone" : receipt.reason.c_str());
        ++m_refusals;
        return;
    }

    ToolCommand lsbom {kLsbomTool, {"-s", receipt.hostPath + "/Contents/Archive.bom"}};
    ToolListing files = listWith(lsbom);
    bool filesRemoved = files.status == ToolListing::Status::Succeeded;
    if (!filesRemoved)
        trace("\tCould not list the files of %s\n", printable(printedPath).c_str());
    for (const std::string& line : files.lines) {
        if (!namesProduct(line) || line.size() + 1 < 3)
            continue;
        if (line.compare(0, 2, "./") != 0) {
            trace("\tNot removing: %s\n", printable(line).c_str());
            continue;
        }
        if (removeListedPath(line.substr(1), productNames()) == Removal::Failed)
            filesRemoved = false;
    }

    if (!filesRemoved) {
        trace("\tKeeping package receipt for %s: some of its files remain\n", printable(printedPath).c_str());
        ++m_failures;
        return;
    }
    trace("\tRemoving package receipt for %s\n", printable(printedPath).c_str());
    if (!removeVerified(receipt.hostPath)) {
        trace("\tCould not remove package receipt %s\n", printable(printedPath).c_str());
        ++m_failures;
    }
}

Uninstaller::Result Uninstaller::removePackages()
{
    ToolCommand packages {kPkgutilTool, volumeArguments(), true};
    packages.arguments.push_back("--packages");
    ToolListing ids = listWith(packages);
    if (ids.status != ToolListing::Status::Succeeded) {
        // Records that could not be looked at may hold the product: not a clean run.
        trace("\tCould not read the package database\n");
        ++m_failures;
    }
    for (const std::string& id : ids.lines) {
        if (!contains(id, kDriverName))
            continue;
        if (!ensureAuthenticated())
            return Result::NotAuthenticated;
        removePackage(id);
    }
    return Result::Finished;
}

void Uninstaller::removePackage(const std::string& id)
{
    m_found = true;
    trace(" Now Processing: %s\n", printable(id).c_str());
    if (!isSafePackageId(id)) {
        trace("\tRefusing package id %s: not a plain reverse-DNS name\n", printable(id).c_str());
        ++m_refusals;
        return;
    }

    ToolCommand listFiles {kPkgutilTool, volumeArguments(), true};
    listFiles.arguments.insert(listFiles.arguments.end(), {"--files", id});
    ToolListing files = listWith(listFiles);
    bool filesRemoved = files.status == ToolListing::Status::Succeeded;
    if (!filesRemoved)
        trace("\tCould not list the files of %s\n", id.c_str());
    for (const std::string& line : files.lines) {
        if (!namesProduct(line))
            continue;
        if (line.size() + 1 < 2)
            continue;
        if (removeListedPath("/" + line, productNames()) == Removal::Failed)
            filesRemoved = false;
    }

    if (!filesRemoved) {
        trace("\tKeeping package record for %s: some of its files remain\n", id.c_str());
        ++m_failures;
        return;
    }
    trace("\tRemoving package receipt for %s\n", id.c_str());
    ToolCommand forget {kPkgutilTool, volumeArguments()};
    forget.arguments.insert(forget.arguments.end(), {"--forget", id});
    if (!m_runner.runPrivileged(*m_authorization, forget)) {
        trace("\tCould not forget package %s\n", id.c_str());
        ++m_failures;
    }
}

Uninstaller::Removal Uninstaller::removeListedPath(const std::string& volumePath,
                                                   const std::vector<std::string>& productNames)
{
    RemovalCheck check = checkRemoval(m_root, volumePath, productNames);
    switch (check.verdict) {
    case RemovalCheck::Verdict::Refused:
        trace("\tRefusing to remove %s: %s\n", printable(volumePath).c_str(), check.reason.c_str());
        ++m_refusals;
        return Removal::Refused;
    case RemovalCheck::Verdict::Absent:
        trace("\tAlready absent: %s\n", printable(m_root.hostPath(volumePath)).c_str());
        return Removal::Absent;
    case RemovalCheck::Verdict::Remove:
        break;
    }
    if (holdsTools(check.hostPath)) {
        trace("\tRemoving %s last: the tools this run uses are there\n", printable(check.hostPath).c_str());
        m_deferred.push_back({volumePath, productNames});
        return Removal::Removed;
    }
    trace("\tRemoving %s\n", printable(check.hostPath).c_str());
    return removeOnRootFileSystem(check.hostPath);
}

Uninstaller::Removal Uninstaller::removeOnRootFileSystem(const std::string& hostPath)
{
    // Read again for each removal: what is mounted may have changed since the run began.
    const MountPoints mounts = MountPoints::current();
    if (mounts.isMountPoint(hostPath, m_rootDevice)) {
        trace("\tLeaving alone %s: another file system is mounted there\n", printable(hostPath).c_str());
        return Removal::Failed;
    }
    if (mounts.below(hostPath).empty()) {
        if (removeVerified(hostPath))
            return Removal::Removed;
        trace("\tCould not remove %s\n", printable(hostPath).c_str());
        return Removal::Failed;
    }
    removeAroundMounts(hostPath, mounts);
    trace("\tCould not remove %s: another file system is mounted inside it\n", printable(hostPath).c_str());
    return Removal::Failed;
}

// Removes what `folder` holds except the mounts in it, and the folders on the way to them.
void Uninstaller::removeAroundMounts(const std::string& folder, const MountPoints& mounts)
{
    DIR* entries = opendir(folder.c_str());
    if (entries == nullptr) {
        trace("\tCould not look into %s: %s\n", printable(folder).c_str(), std::strerror(errno));
        return;
    }
    std::vector<std::string> children;
    while (const dirent* entry = readdir(entries)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            children.push_back(folder + "/" + name);
    }
    closedir(entries);
    for (const std::string& child : children) {
        struct stat info {};
        if (mounts.isMountPoint(child, m_rootDevice)) {
            trace("\tLeaving alone %s: another file system is mounted there\n", printable(child).c_str());
        } else if (!mounts.below(child).empty() && lstat(child.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
            removeAroundMounts(child, mounts);
        } else if (!removeVerified(child)) {
            trace("\tCould not remove %s\n", printable(child).c_str());
        }
    }
}

// Whether removing `hostPath` would take away the tools this run uses: their folder, a folder
// holding it, or something in it.
bool Uninstaller::holdsTools(const std::string& hostPath) const
{
    if (m_toolFolder.empty())
        return false;
    auto within = [](const std::string& path, const std::string& folder) {
        return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0
                                  && path[folder.size()] == '/');
    };
    return within(m_toolFolder, hostPath) || within(hostPath, m_toolFolder);
}

void Uninstaller::removeToolFolderLast()
{
    // Checked again as any listed path: the folder is still only removed when it is safe.
    std::vector<Deferred> deferred;
    deferred.swap(m_deferred);
    m_toolFolder.clear();
    for (const Deferred& item : deferred) {
        if (removeListedPath(item.volumePath, item.productNames) == Removal::Failed)
            ++m_failures;
    }
}

bool Uninstaller::removeVerified(const std::string& hostPath)
{
    // "--" ends the options, so no path can be read as one.
    // --one-file-system: nor does rm cross into a file system mounted in the meantime.
    ToolCommand remove {kRemoveTool, {"-rf", "--one-file-system", "--", hostPath}};
    bool exited = m_runner.runPrivileged(*m_authorization, remove);
    struct stat info {};
    return exited && lstat(hostPath.c_str(), &info) != 0 && errno == ENOENT;
}

void Uninstaller::showResult() const
{
    SInt16 itemHit = 0;
    if (!m_found && m_failures == 0) {
        StandardAlert(kAlertCautionAlert, kProgramName, kNotFoundMessage, nullptr, &itemHit);
        trace(" No Zelk-i Control installation was found\n");
        return;
    }
    std::string message;
    if (m_failures > 0) {
        message = kIncompleteMessage;
        trace(" %d item(s) could not be removed\n", m_failures);
    } else {
        message = kRemovedMessage;
        if (m_refusals > 0)
            message += kRefusedNote;
    }
    if (m_refusals > 0)
        trace(" %d listed item(s) were refused and left in place\n", m_refusals);
    StandardAlert(kAlertCautionAlert, kProgramName, message.c_str(), nullptr, &itemHit);
}

} // namespace zelk::uninstaller
