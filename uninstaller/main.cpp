// Zelk-i Control Uninstaller: removes what the driver packages installed, after the user
// confirms, with administrator rights, and reports the outcome in an alert.
#include "Authenticate.h"
#include "InstallRoot.h"
#include "ToolRunner.h"
#include "Trace.h"
#include "Uninstaller.h"
#include "UninstallerText.h"

#include <Carbon/Carbon.h>
#include <Security/Authorization.h>
#include <zelk/cli/CommandLine.h>

#include <optional>

using namespace zelk::uninstaller;

int main(int argc, char** argv)
{
    // Only --help and --version: without them it goes straight to the confirmation.
    CLI::App app { "Removes the installed driver package after confirmation, asked on the terminal (Return\n"
                   "answers Yes). Without a terminal, or at the end of its input, nothing is removed and the\n"
                   "status is 1; ZELK_ALERT_ANSWERS=Yes confirms beforehand. The install root is /, or\n"
                   "$ZELK_INSTALL_ROOT. The status is 1 too when it could not authenticate, or left anything\n"
                   "behind (another file system mounted inside the product's folders is left alone), or a\n"
                   "helper failed, is missing or did not finish within 60 s ($ZELK_TOOL_TIME_LIMIT seconds)." };
    zelk::cli::configure(app, kProgramName);
    if (std::optional<int> status = zelk::cli::parse(app, argc, argv))
        return *status;

    std::string rootError;
    std::optional<InstallRoot> root = InstallRoot::fromEnvironment(rootError);
    if (!root) {
        // Nothing was looked at, let alone removed: a failure.
        trace(" %s\n", rootError.c_str());
        return zelk::cli::kExitFailure;
    }

    SInt32 version = 0;
    OSErr versionError = Gestalt(gestaltSystemVersion, &version);
    if (versionError == noErr)
        trace(" system version is 0x%lx\n", static_cast<long>(version));
    else
        trace(" unable to retrieve system version (error %d)\n", versionError);
    bool withPackageDatabase = versionError == noErr && version > kLastVersionWithoutPackageDatabase;

    AlertStdAlertParamRec confirm;
    confirm.movable = true;
    confirm.defaultText = kConfirmYes;
    confirm.cancelText = kConfirmNo;
    // Return answers Yes: this confirmation names Yes its default button. An absent user (no
    // terminal, end of input) answers No.
    confirm.defaultButton = kAlertStdAlertOKButton;
    confirm.cancelButton = kAlertStdAlertCancelButton;
    SInt16 itemHit = 0;
    StandardAlert(kAlertCautionAlert, kProgramName, kConfirmMessage, &confirm, &itemHit);
    if (itemHit != kAlertStdAlertOKButton) {
        // A No from the user is a choice, and ends quietly. A No given for nobody is not: the
        // removal asked for did not happen, and a script that ran the program must learn so.
        if (StandardAlertAnsweredUnattended()) {
            trace(" %s\n", kUnansweredMessage);
            return zelk::cli::kExitFailure;
        }
        return 0;
    }

    // Ended by a signal, it ends the helper it runs too.
    ToolRunner::endToolsWithProgram();
    AuthorizationRef authorization = nullptr;
    Uninstaller uninstaller(*root, withPackageDatabase, &authorization);
    const bool finished = uninstaller.removeInstallation() == Uninstaller::Result::Finished;
    if (finished)
        uninstaller.showResult();
    if (authorization != nullptr)
        AuthorizationFree(authorization, kAuthorizationFlagDefaults);
    // A removal asked for that did not happen whole (no rights, something left behind, a record
    // that could not be read) is a failure, whatever the alert told the user.
    return finished && uninstaller.succeeded() ? 0 : zelk::cli::kExitFailure;
}
