#pragma once
// The uninstaller's texts, shown to the user or written to the standard error.

namespace zelk::uninstaller {

constexpr const char* kProgramName = "Zelk-i Control Uninstaller";
constexpr const char* kTracePrefix = "Zelk-i Control Uninstaller:";

constexpr const char* kConfirmMessage =
    "This will remove the Zelk-i Control driver and software installation!\n\nDo you wish to proceed?";
constexpr const char* kConfirmYes = "Yes";
constexpr const char* kConfirmNo = "No";
constexpr const char* kUnansweredMessage =
    "nobody could answer the confirmation (no terminal, or its input ended): nothing was removed. "
    "Run it on a terminal, or set ZELK_ALERT_ANSWERS=Yes to confirm beforehand.";

constexpr const char* kRemovedMessage = "Zelk-i Control drivers have been removed.";
constexpr const char* kRefusedNote =
    "\n\nSome listed items were refused as unsafe and left in place. The standard error output "
    "names them.";
constexpr const char* kIncompleteMessage =
    "Some parts of the Zelk-i Control installation could not be removed.\n\nTheir package "
    "receipts were kept, so the uninstaller can be run again. The standard error output names "
    "what was left.";
// After the records went, when what the uninstaller needs to run again could not be removed.
constexpr const char* kLeftBehindMessage =
    "Some parts of the Zelk-i Control installation could not be removed.\n\nThe standard error "
    "output names what was left.";
// A helper that could not do its work: "The uninstaller's helper " PATH " " WHAT (such as "is
// missing"), this, and one of the two notes.
constexpr const char* kHelperProblemMessage = ", so the Zelk-i Control installation could not be looked at whole.";
constexpr const char* kHelperProblemKeptNote =
    "\n\nThe package receipts were kept. The standard error output names what was left.";
constexpr const char* kHelperProblemNothingFoundNote =
    "\n\nNo package receipt of it was found. The standard error output names what could not be "
    "looked at.";
constexpr const char* kNotFoundMessage =
    "No Zelk-i Control installation was found!\n\nThis uninstaller recognizes driver versions "
    "3.0.0 and later. If you are uninstalling versions earlier than that please consult the "
    "driver installation documents.";

// Names that mark a listed path, receipt or package as the product's. Here the product's
// programs and folders also carry the short name "zelkfw" (zelkfw-audio, lib/zelkfw, ...), and
// its control panel and uninstaller the panel's name, so a listed path is the product's when it
// holds any of the three; receipts and package ids must hold the driver's name.
constexpr const char* kDriverName = "ZelkFireWire";
constexpr const char* kPanelName = "Zelk-i Control";
constexpr const char* kProgramsName = "zelkfw";

// Tools, at their platform paths.
constexpr const char* kFindTool = "/usr/bin/find";
constexpr const char* kLsbomTool = "/usr/bin/lsbom";
constexpr const char* kPkgutilTool = "/usr/sbin/pkgutil";
constexpr const char* kRemoveTool = "/bin/rm";

constexpr const char* kReceiptsFolder = "/Library/Receipts";
constexpr const char* kReceiptPattern = "ZelkFireWire*.pkg";

// The package database exists from macOS 10.6 on.
constexpr long kLastVersionWithoutPackageDatabase = 0x105F;

// The program's path buffers: a listed path must fit in one with its terminating zero.
constexpr size_t kPathBufferSize = 1024;

} // namespace zelk::uninstaller
