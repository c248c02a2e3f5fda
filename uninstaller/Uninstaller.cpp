/*
 * Carries out the removal: receipt folders are found with find and their files read with lsbom,
 * then package ids and their files are read from pkgutil, and each listed path naming the product
 * goes through checkRemoval and a privileged rm. Paths that the program or its tool folder depend
 * on are collected in m_deferred, and receipts and packages whose files all went are collected in
 * m_records. removeWhatARunNeedsLast deletes both only when no failure or tool problem was
 * counted. A listing that times out sets m_stopped, and no further item starts. The counters and
 * flags set along the way choose the alert in showResult and the exit status.
 */
#include "Uninstaller.h"

#include "Authenticate.h"
#include "RemovalGuard.h"
#include "Trace.h"
#include "UninstallerText.h"

#include <Carbon/Carbon.h>
#include <zelk/platform/HostTool.h>
#include <zelk/platform/ProgramFolder.h>

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zelk::uninstaller {

namespace {

// Plain substring test: an id holding the driver's name anywhere, not only at its start, is taken
// up.
bool contains(const std::string& line, const char* name)
{
    return line.find(name) != std::string::npos;
}

const std::vector<std::string>& productNames()
{
    static const std::vector<std::string> s_names = {kDriverName, kPanelName, kProgramsName};
    return s_names;
}

// A line is the product's when it holds any of the three names anywhere in the path.
bool namesProduct(const std::string& line)
{
    return std::any_of(productNames().begin(), productNames().end(),
                       [&line](const std::string& name) { return line.find(name) != std::string::npos; });
}

// Bytes below 0x20 and DEL; the cast keeps bytes from 0x80 up, negative in a signed char, from
// counting.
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

// Whether `path` is `folder` or lies inside it.
bool within(const std::string& path, const std::string& folder)
{
    // The separator check keeps out a sibling with a longer name: within("/a/bc", "/a/b") is
    // false, while within("/a/b/c", "/a/b") is true.
    return path == folder
        || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/');
}

} // namespace

Uninstaller::Uninstaller(InstallRoot root, bool withPackageDatabase, AuthorizationRef* authorization)
    : m_root(std::move(root))
    , m_toolFolder(zelk::platform::hostToolDirectory())
    , m_program(zelk::platform::programPath())
    , m_withPackageDatabase(withPackageDatabase)
    , m_authorization(authorization)
    , m_runner(ToolRunner::timeLimitFromEnvironment())
{
    // When the root cannot be stat'ed, m_rootDevice stays 0, and the mount checks still compare
    // against it.
    struct stat info {};
    if (stat(m_root.path().c_str(), &info) == 0)
        m_rootDevice = info.st_dev;
}

Uninstaller::Result Uninstaller::removeInstallation()
{
    // A refused authentication returns at once and skips removeWhatARunNeedsLast, so records and
    // deferred paths stay for a later run.
    if (removeReceipts() == Result::NotAuthenticated)
        return Result::NotAuthenticated;
    // The package step is skipped on systems without the database, and after a listing has timed
    // out.
    if (m_withPackageDatabase && !m_stopped && removePackages() == Result::NotAuthenticated)
        return Result::NotAuthenticated;
    // Runs even after a stop; it decides for itself whether the deferred items and the records go.
    removeWhatARunNeedsLast();
    return Result::Finished;
}

ToolListing Uninstaller::listWith(const ToolCommand& command)
{
    traceCommand(command);
    ToolListing listing = m_runner.list(command);
    // The reason is traced only for the two statuses that carry one; a Failed listing returns its
    // lines for the caller to judge.
    if (listing.status == ToolListing::Status::NotStarted || listing.status == ToolListing::Status::TimedOut)
        trace("\t%s\n", printable(listing.why).c_str());
    if (listing.status == ToolListing::Status::TimedOut) {
        // It would most likely hang again: nothing more is started, and nothing more removed.
        trace("\tStopping: nothing more is removed\n");
        m_stopped = true;
        noteToolProblem(listing);
    }
    return listing;
}

void Uninstaller::noteToolProblem(const ToolListing& listing)
{
    // Only the first problem is kept, so the alert names the helper that failed first; a listing
    // with an empty problem changes nothing.
    if (m_toolProblem.empty() && !listing.problem.empty())
        m_toolProblem = printable(listing.tool) + " " + printable(listing.problem);
}

bool Uninstaller::ensureAuthenticated()
{
    // Authentication is tried at most once: after a refusal, later items do not prompt again, but
    // each call traces the failure and returns false.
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
    // pkgutil is given --volume only for a root other than /.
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
    // Authentication waits for the first receipt found, so a system without any receipt never
    // prompts.
    ToolListing receipts = listWith(find);
    for (const std::string& printedPath : receipts.lines) {
        // Checked before each receipt, because each receipt runs lsbom, which may time out and
        // stop the run.
        if (m_stopped)
            break;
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

    // The name is what follows the receipts folder's host path: with that folder at F,
    // F/ZelkFireWire-3.pkg gives the name ZelkFireWire-3.pkg and the volume path
    // /Library/Receipts/ZelkFireWire-3.pkg; a path outside F gives an empty name, which is refused
    // below.
    std::string folderPrefix = m_root.hostPath(kReceiptsFolder) + "/";
    std::string name = printedPath.compare(0, folderPrefix.size(), folderPrefix) == 0
                     ? printedPath.substr(folderPrefix.size()) : std::string();
    std::string volumePath = std::string(kReceiptsFolder) + "/" + name;
    RemovalCheck receipt;
    // find's output is checked again here: a single component, no control bytes, and the same
    // pattern that find was given.
    if (name.empty() || name.find('/') != std::string::npos || hasControl(name)
        || fnmatch(kReceiptPattern, name.c_str(), 0) != 0) {
        receipt.reason = "not a receipt directly inside " + std::string(kReceiptsFolder);
    } else {
        // Only the driver's name counts for a receipt, not the three names used for listed files.
        receipt = checkRemoval(m_root, volumePath, {kDriverName});
        struct stat info {};
        // lstat does not follow links, so a symbolic link to a folder is refused as not a folder.
        if (receipt.verdict == RemovalCheck::Verdict::Remove
            && (lstat(receipt.hostPath.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))) {
            receipt.verdict = RemovalCheck::Verdict::Refused;
            receipt.reason = "not a folder";
        }
    }
    // A refusal counts in m_refusals, not in m_failures, so it does not hold back the deferred
    // removals.
    if (receipt.verdict != RemovalCheck::Verdict::Remove) {
        trace("\tRefusing receipt %s: %s\n", printable(printedPath).c_str(),
              receipt.reason.empty() ? "it is gone" : receipt.reason.c_str());
        ++m_refusals;
        return;
    }

    ToolCommand lsbom {kLsbomTool, {"-s", receipt.hostPath + "/Contents/Archive.bom"}};
    ToolListing files = listWith(lsbom);
    // Only a listing read whole lets the receipt go; the lines of a Failed listing are still
    // removed below, but the receipt is kept.
    bool filesRemoved = files.status == ToolListing::Status::Succeeded;
    if (!filesRemoved)
        trace("\tCould not list the files of %s\n", printable(printedPath).c_str());
    // A timeout was already noted in listWith; here only a tool that could not start is noted.
    if (files.status == ToolListing::Status::NotStarted)
        noteToolProblem(files);
    for (const std::string& line : files.lines) {
        // lsbom -s prints paths from the archive root, such as ./usr/lib/x, and dropping the dot
        // gives the volume path /usr/lib/x; lines shorter than two characters, such as ".", are
        // skipped.
        if (!namesProduct(line) || line.size() + 1 < 3)
            continue;
        if (line.compare(0, 2, "./") != 0) {
            trace("\tNot removing: %s\n", printable(line).c_str());
            continue;
        }
        // Refused and absent paths leave filesRemoved true; only a failed removal keeps the
        // receipt.
        if (removeListedPath(line.substr(1), productNames()) == Removal::Failed)
            filesRemoved = false;
    }

    if (!filesRemoved) {
        trace("\tKeeping package receipt for %s: some of its files remain\n", printable(printedPath).c_str());
        ++m_failures;
        return;
    }
    // A receipt lands here only when all its listed files went or were deferred; removeRecords
    // deletes it later.
    m_records.push_back({false, printedPath, receipt.hostPath});
}

Uninstaller::Result Uninstaller::removePackages()
{
    ToolCommand packages {kPkgutilTool, volumeArguments(), true};
    packages.arguments.push_back("--packages");
    ToolListing ids = listWith(packages);
    // A failed id listing still has its lines walked; the problem is noted only when the runner
    // gave one.
    if (ids.status != ToolListing::Status::Succeeded) {
        // Records that could not be looked at may hold the product: not a clean run.
        trace("\tCould not read the package database\n");
        noteToolProblem(ids);
    }
    for (const std::string& id : ids.lines) {
        if (m_stopped)
            break;
        // Only ids naming the driver are taken up, and the others never trigger authentication.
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
    // An id that fails isSafePackageId is counted as a refusal and never passed to pkgutil.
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
    if (files.status == ToolListing::Status::NotStarted)
        noteToolProblem(files);
    for (const std::string& line : files.lines) {
        if (!namesProduct(line))
            continue;
        if (line.size() + 1 < 2)
            continue;
        // Lines are taken as relative to the volume root: usr/lib/x becomes /usr/lib/x; an empty
        // line was skipped above.
        if (removeListedPath("/" + line, productNames()) == Removal::Failed)
            filesRemoved = false;
    }

    if (!filesRemoved) {
        trace("\tKeeping package record for %s: some of its files remain\n", id.c_str());
        ++m_failures;
        return;
    }
    // The id is kept so that removeRecords can run pkgutil --forget on it later.
    m_records.push_back({true, id, {}});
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
    // Absent counts as neither a failure nor a refusal, so a file already gone does not keep its
    // record.
    case RemovalCheck::Verdict::Absent:
        trace("\tAlready absent: %s\n", printable(m_root.hostPath(volumePath)).c_str());
        return Removal::Absent;
    case RemovalCheck::Verdict::Remove:
        break;
    }
    // While deferring, a path the next run needs is set aside and reported Removed, so its record
    // can still go; its real outcome is counted in removeWhatARunNeedsLast.
    if (m_deferring && neededToRunAgain(check.hostPath)) {
        trace("\tRemoving %s last: the uninstaller needs it to run again\n", printable(check.hostPath).c_str());
        // Two records listing the same path add it only once.
        const bool already = std::any_of(m_deferred.begin(), m_deferred.end(),
                                         [&check](const Deferred& item) { return item.hostPath == check.hostPath; });
        if (!already)
            m_deferred.push_back({volumePath, productNames, check.hostPath});
        return Removal::Removed;
    }
    trace("\tRemoving %s\n", printable(check.hostPath).c_str());
    return removeOnRootFileSystem(check.hostPath);
}

Uninstaller::Removal Uninstaller::removeOnRootFileSystem(const std::string& hostPath)
{
    // Read again for each removal: what is mounted may have changed since the run began.
    const MountPoints mounts = MountPoints::current();
    // A mount at the path itself is not touched at all.
    if (mounts.isMountPoint(hostPath, m_rootDevice)) {
        trace("\tLeaving alone %s: another file system is mounted there\n", printable(hostPath).c_str());
        return Removal::Failed;
    }
    // With nothing mounted below the path, one rm removes the whole tree.
    if (mounts.below(hostPath).empty()) {
        if (removeVerified(hostPath))
            return Removal::Removed;
        trace("\tCould not remove %s\n", printable(hostPath).c_str());
        return Removal::Failed;
    }
    // Otherwise the folder is emptied around the mounts and still counts as Failed, whatever
    // removeAroundMounts managed.
    removeAroundMounts(hostPath, mounts);
    trace("\tCould not remove %s: another file system is mounted inside it\n", printable(hostPath).c_str());
    return Removal::Failed;
}

// Removes what `folder` holds except the mounts in it, and the folders on the way to them.
void Uninstaller::removeAroundMounts(const std::string& folder, const MountPoints& mounts)
{
    // Names are collected and the folder closed before anything is removed, so rm never changes a
    // folder while it is being read.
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

// Whether removing `hostPath` would take away what a later run needs: the program itself, or
// the folder of the tools it runs (that folder, a folder holding it, or something in it).
bool Uninstaller::neededToRunAgain(const std::string& hostPath) const
{
    // With the tool folder at /a/t, removing /a (which holds it), /a/t, or /a/t/lsbom (inside it)
    // is put off; /a/u is not.
    return (!m_program.empty() && within(m_program, hostPath))
        || (!m_toolFolder.empty() && (within(m_toolFolder, hostPath) || within(hostPath, m_toolFolder)));
}

// The records, then the program and its tools' folder: only when everything else went.
void Uninstaller::removeWhatARunNeedsLast()
{
    // From here on, removeListedPath removes at once instead of deferring again.
    m_deferring = false;
    // Any failure or tool problem keeps the records and the deferred paths alike, so a later run
    // still finds the lists and the tools that read them.
    if (m_failures > 0 || !m_toolProblem.empty()) {
        keepWhatARunNeeds("the installation was not removed whole");
        return;
    }
    // A folder holding another mount would be removed only in part: found now, it keeps
    // everything, while the records still tell a later run what to remove.
    const MountPoints mounts = MountPoints::current();
    for (const Deferred& item : m_deferred) {
        if (mounts.isMountPoint(item.hostPath, m_rootDevice) || !mounts.below(item.hostPath).empty()) {
            trace("\tCould not remove %s: another file system is mounted there\n", printable(item.hostPath).c_str());
            ++m_failures;
        }
    }
    // A single deferred path with a mount at or below it is enough to keep everything.
    if (m_failures > 0) {
        keepWhatARunNeeds("the installation was not removed whole");
        return;
    }
    // A record that could not be deleted keeps the program and the tool folder too.
    if (!removeRecords()) {
        keepWhatARunNeeds("a package record remains");
        return;
    }
    // From here on, a failure leads showResult to the message without the run-again note.
    m_recordsRemoved = true;
    // A folder before what it holds; what a removed folder held is gone with it, and not
    // counted again should the folder stay.
    std::vector<Deferred> deferred;
    deferred.swap(m_deferred);
    // A folder's path is a prefix of what it holds, so it sorts first: /a/t comes before
    // /a/t/lsbom, which is then skipped as lying within a folder already done.
    std::sort(deferred.begin(), deferred.end(),
              [](const Deferred& a, const Deferred& b) { return a.hostPath < b.hostPath; });
    std::vector<std::string> done;
    for (const Deferred& item : deferred) {
        if (std::any_of(done.begin(), done.end(), [&item](const std::string& folder) { return within(item.hostPath, folder); }))
            continue;
        done.push_back(item.hostPath);
        // m_deferring is false, so this removes the path for real, through the mount checks of
        // removeOnRootFileSystem.
        if (removeListedPath(item.volumePath, item.productNames) == Removal::Failed)
            ++m_failures;
    }
}

bool Uninstaller::removeRecords()
{
    bool removed = true;
    // Records exist only after ensureAuthenticated succeeded, so the authorization dereferenced
    // below has been obtained.
    for (const Record& record : m_records) {
        trace("\tRemoving package receipt for %s\n", printable(record.name).c_str());
        // A receipt is a folder removed with rm; a package is a database entry removed with
        // pkgutil --forget.
        if (!record.isPackage) {
            if (!removeVerified(record.hostPath)) {
                trace("\tCould not remove package receipt %s\n", printable(record.name).c_str());
                ++m_failures;
                removed = false;
            }
            continue;
        }
        ToolCommand forget {kPkgutilTool, volumeArguments()};
        forget.arguments.insert(forget.arguments.end(), {"--forget", record.name});
        if (!m_runner.runPrivileged(*m_authorization, forget)) {
            trace("\tCould not forget package %s\n", record.name.c_str());
            ++m_failures;
            removed = false;
        }
    }
    // Cleared whatever the outcome, so after a failure keepWhatARunNeeds names only the deferred
    // paths.
    m_records.clear();
    return removed;
}

void Uninstaller::keepWhatARunNeeds(const char* why) const
{
    for (const Record& record : m_records) {
        trace(record.isPackage ? "\tKeeping package record for %s: %s\n" : "\tKeeping package receipt for %s: %s\n",
              printable(record.name).c_str(), why);
    }
    for (const Deferred& item : m_deferred)
        trace("\tKeeping %s: the uninstaller needs it to run again\n", printable(item.hostPath).c_str());
}

bool Uninstaller::removeVerified(const std::string& hostPath)
{
    // "--" ends the options, so no path can be read as one.
    // --one-file-system: nor does rm cross into a file system mounted in the meantime.
    ToolCommand remove {kRemoveTool, {"-rf", "--one-file-system", "--", hostPath}};
    bool exited = m_runner.runPrivileged(*m_authorization, remove);
    struct stat info {};
    // A removal counts only when rm exited 0 and lstat then fails with ENOENT; a link left behind,
    // or any other lstat error such as no permission, counts as still there.
    return exited && lstat(hostPath.c_str(), &info) != 0 && errno == ENOENT;
}

void Uninstaller::showResult() const
{
    SInt16 itemHit = 0;
    std::string message;
    // The order of the branches sets the message: a tool problem first, then nothing found, then
    // failures, then success.
    if (!m_toolProblem.empty()) {
        message = "The uninstaller's helper " + m_toolProblem + kHelperProblemMessage
                + (m_found ? kHelperProblemKeptNote : kHelperProblemNothingFoundNote);
        trace(" The uninstaller's helper %s\n", m_toolProblem.c_str());
    } else if (!m_found && m_failures == 0) {
        StandardAlert(kAlertCautionAlert, kProgramName, kNotFoundMessage, nullptr, &itemHit);
        trace(" No Zelk-i Control installation was found\n");
        return;
    } else if (m_failures > 0) {
        // Kept records mean a later run can finish the work; once they went, it cannot.
        message = m_recordsRemoved ? kLeftBehindMessage : kIncompleteMessage;
    } else {
        message = kRemovedMessage;
        // Refusals do not change the success message; they only add the note.
        if (m_refusals > 0)
            message += kRefusedNote;
    }
    if (m_failures > 0)
        trace(" %d item(s) could not be removed\n", m_failures);
    if (m_refusals > 0)
        trace(" %d listed item(s) were refused and left in place\n", m_refusals);
    StandardAlert(kAlertCautionAlert, kProgramName, message.c_str(), nullptr, &itemHit);
}

} // namespace zelk::uninstaller
