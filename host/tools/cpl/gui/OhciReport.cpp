/*
 * Formats the controller report by looking up controllers by index until the look-up returns an
 * ending result, one text block each. If the online source fails, it says so once and restarts the
 * listing from the built-in table; an empty listing gets its own line.
 */
#include "OhciReport.h"

namespace OhciReport {

const char* const noControllersText = "\nNo OHCI 1394 host controllers were found in this computer.\n";
const char* const noOnlineDataText = "\n\n*** Could not get online data.\nThe online source may not be available, or your "
                                     "computer may not be connected to the Internet.\n";

namespace {
// Texts of the database are UTF-8 (cut at character boundaries by the kit).
juce::String text (const char* field)
{
    // Reads a field as UTF-8 up to its terminating zero.
    return juce::String (juce::CharPointer_UTF8 (field));
}
} // namespace

juce::String speedText (int maxspeed)
{
    switch (maxspeed) {
    case 100: return "S100";
    case 200: return "S200";
    case 400: return "S400";
    case 800: return "S800";
    default: return "Unknown.";
    }
}

juce::String supportText (int support)
{
    switch (support) {
    case 2: return "Limited driver support.";
    case 1: return "Compatible, no known issues.";
    case 0: return "Not compatible.";
    default: return "This controller has not been qualified yet.";
    }
}

juce::String block (int n, const fwi::OHCI1394_DEV_INFO& info, bool verbose)
{
    juce::String out;
    out << "\n" << n << ":";
    out << "\n  Vendor : (" << text (info.vendorid) << ") " << text (info.vendorname);
    out << "\n  Chipset: (" << text (info.deviceid) << ") " << text (info.chipset);
    out << "\n  Revision: " << text (info.revision);
    if (verbose) {
        out << "\n  Details:";
        out << "\n    Subsysten VendorId: " << juce::String::formatted ("%04x", (unsigned) info.subsystem_vendor);
        out << "\n    Subsystem DeviceId: " << juce::String::formatted ("%04x", (unsigned) info.subsystem_id);
        // The context counts, like the support level below, are shown only for an exact database
        // match.
        if (info.exact_match) {
            out << "\n    Max # isoch Rx contexts: " << text (info.maxrx);
            out << "\n    Max # isoch Tx contexts: " << text (info.maxtx);
        }
    }
    out << "\n  Max 1394 Speed Capability: " << speedText (info.maxspeed);
    out << "\n  Support:  ";
    if (info.exact_match) {
        out << supportText (info.support);
        // Concatenated, never used as a format: the notes come from the database.
        if (info.notes[0] != '\0')
            out << "\n  Notes  :  " << text (info.notes);
    } else {
        out << "No support data available.";
    }
    return out;
}

juce::String build (fwi::ohci1394_devices& devices, bool online, bool verbose)
{
    juce::String report;
    if (verbose) {
        // Both buffers start empty, so if a call writes nothing the report carries an empty line
        // there.
        char version[128] = "";
        devices.os_version (version, sizeof (version));
        char facts[1024] = "";
        devices.system_info (facts, sizeof (facts));
        report << "OS: " << text (version) << "\n" << text (facts) << "\n";
    }
    report << "\nLooking for OHCI 1394 Host Controllers...\n";
    // Offline runs use the built-in table from the start; online runs switch to it only after
    // kNoOnlineData.
    bool builtin = ! online;
    int n = 0;
    for (int index = 0;; ++index) {
        fwi::OHCI1394_DEV_INFO info {};
        const int result = devices.lookup (index, builtin, info);
        if (result == fwi::ohci1394_devices::kNoOnlineData && ! builtin) {
            // Say so, then report from the built-in table.
            report << noOnlineDataText;
            builtin = true;
            // With index at -1, the loop's ++index restarts at 0, so controllers already tried are
            // looked up again in the table; builtin being set keeps this from repeating.
            index = -1;
            continue;
        }
        // kFilled with looked_up and kNotOnline each add a numbered block; kFilled without
        // looked_up adds nothing and the loop moves on; any other result ends it.
        if (result == fwi::ohci1394_devices::kFilled && info.looked_up)
            report << block (++n, info, verbose);
        else if (result == fwi::ohci1394_devices::kNotOnline)
            report << block (++n, info, verbose);
        else if (result != fwi::ohci1394_devices::kFilled)
            break;
    }
    // n counts only the blocks written, so 0 means none were listed.
    if (n == 0)
        report << noControllersText;
    report << "\n\nDone.";
    return report;
}

} // namespace OhciReport
