#pragma once
// The removal steps of the uninstaller, run after the user confirmed: old-style receipts, then
// (on systems that have it) the package database, then the result alert. Runs on the main
// thread; removals happen one at a time and each is waited for.
//
// A receipt is removed, or a package forgotten, only after all of its listed files were
// removed: when one could not be, the record stays so that the files are not orphaned and a
// later run can try again. Listed paths refused as unsafe are left in place and do not hold
// the record back (they are not the product's files).
//
// A removal stays on the install root's file system: a folder holding another mount (a bind
// mount of a folder from anywhere included) is emptied around it, the mount is left alone and
// named, and the folder counts as not removed. The folder of the tools this run uses (lsbom,
// pkgutil, beside the program) is removed last, after every listing and every record.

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
    // removed: the run then ends with a failure status.
    bool succeeded() const { return m_failures == 0; }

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
    void removeToolFolderLast();
    bool holdsTools(const std::string& hostPath) const;
    bool removeVerified(const std::string& hostPath);
    ToolListing listWith(const ToolCommand& command);
    std::vector<std::string> volumeArguments() const;

    struct Deferred {
        std::string volumePath;
        std::vector<std::string> productNames;
    };

    InstallRoot m_root;
    dev_t m_rootDevice = 0;
    std::string m_toolFolder; // where lsbom and pkgutil run from (resolved)
    std::vector<Deferred> m_deferred;
    bool m_withPackageDatabase;
    AuthorizationRef* m_authorization;
    ToolRunner m_runner;
    bool m_authenticationTried = false;
    bool m_authenticated = false;
    bool m_found = false;
    int m_failures = 0;
    int m_refusals = 0;
};

} // namespace zelk::uninstaller
