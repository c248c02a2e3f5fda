#pragma once
// The removal steps of the uninstaller, run after the user confirmed: old-style receipts, then
// (on systems that have it) the package database, then the result alert. Runs on the main
// thread; removals happen one at a time and each is waited for.
//
// What a later run needs stays until everything else is gone: the receipts and package records
// (they list the files), the program itself and the folder of its helpers (lsbom, pkgutil,
// beside the program), when the installation lists them. They are removed last, the records
// first, and only when every other listed path was removed and every listing was read whole;
// otherwise all of them stay, so that the uninstaller can be run again. Listed paths refused as
// unsafe are left in place and do not hold anything back (they are not the product's files).
//
// A removal stays on the install root's file system: a folder holding another mount (a bind
// mount of a folder from anywhere included) is emptied around it, the mount is left alone and
// named, and the folder counts as not removed.
//
// A helper that is missing, fails, or does not finish within its time limit (the run then stops
// at once) is named in the result alert, and the run fails.

#include "InstallRoot.h"
#include "MountPoints.h"
#include "ToolRunner.h"

#include <Security/Authorization.h>

#include <sys/types.h>

#include <string>
#include <vector>

namespace zelk::uninstaller {

class Uninstaller {
public:
    // `authorization` is the caller's; it is created on the first item found and freed by
    // the caller.
    Uninstaller(InstallRoot root, bool withPackageDatabase, AuthorizationRef* authorization);

    enum class Result { Finished, NotAuthenticated };
    Result removeInstallation();

    // The result alert and its trace, telling what really happened.
    void showResult() const;

    // False when something listed could not be removed, or a record could not be read or
    // removed, or a helper could not do its work: the run then ends with a failure status.
    bool succeeded() const { return m_failures == 0 && m_toolProblem.empty(); }

private:
    enum class Removal { Removed, Absent, Refused, Failed };

    bool ensureAuthenticated();
    Result removeReceipts();
    Result removePackages();
    void removeReceipt(const std::string& printedPath);
    void removePackage(const std::string& id);
    Removal removeListedPath(const std::string& volumePath, const std::vector<std::string>& productNames);
    Removal removeOnRootFileSystem(const std::string& hostPath);
    void removeAroundMounts(const std::string& folder, const MountPoints& mounts);
    void removeWhatARunNeedsLast();
    bool removeRecords();
    void keepWhatARunNeeds(const char* why) const;
    bool neededToRunAgain(const std::string& hostPath) const;
    bool removeVerified(const std::string& hostPath);
    ToolListing listWith(const ToolCommand& command);
    void noteToolProblem(const ToolListing& listing);
    std::vector<std::string> volumeArguments() const;

    struct Deferred {
        std::string volumePath;
        std::vector<std::string> productNames;
        std::string hostPath;
    };
    struct Record {
        bool isPackage;
        std::string name;     // the receipt's path as listed, or the package id
        std::string hostPath; // the receipt's folder
    };

    InstallRoot m_root;
    dev_t m_rootDevice = 0;
    std::string m_toolFolder; // where lsbom and pkgutil run from (resolved)
    std::string m_program;    // this program's own file (resolved)
    bool m_deferring = true;  // paths a later run needs are put off, until removeWhatARunNeedsLast
    std::vector<Deferred> m_deferred;
    std::vector<Record> m_records;
    bool m_withPackageDatabase;
    AuthorizationRef* m_authorization;
    ToolRunner m_runner;
    bool m_authenticationTried = false;
    bool m_authenticated = false;
    bool m_found = false;
    bool m_stopped = false;       // a tool hung: nothing more is started
    bool m_recordsRemoved = false; // the records went: a later run finds nothing to redo
    std::string m_toolProblem;    // the first helper that could not do its work, and what happened
    int m_failures = 0;
    int m_refusals = 0;
};

} // namespace zelk::uninstaller
