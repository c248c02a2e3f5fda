#pragma once
// The removal steps of the uninstaller, run after the user confirmed: old-style receipts, then
// (on systems that have it) the package database, then the result alert. Runs on the main
// thread; removals happen one at a time and each is waited for.
//
// A receipt is removed, or a package forgotten, only after all of its listed files were
// removed: when one could not be, the record stays so that the files are not orphaned and a
// later run can try again. Listed paths refused as unsafe are left in place and do not hold
// the record back (they are not the product's files).

#include "InstallRoot.h"
#include "ToolRunner.h"

#include <Security/Authorization.h>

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

private:
    enum class Removal { Removed, Absent, Refused, Failed };

    bool ensureAuthenticated();
    Result removeReceipts();
    Result removePackages();
    void removeReceipt(const std::string& printedPath);
    void removePackage(const std::string& id);
    Removal removeListedPath(const std::string& volumePath, const std::vector<std::string>& productNames);
    bool removeVerified(const std::string& hostPath);
    std::vector<std::string> volumeArguments() const;

    InstallRoot m_root;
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
