/*
 * Holds the built-in table of known controllers, built once as a function-local static vector on
 * the first call and only read afterwards. lookup walks it from the top: each row with the
 * controller's vendor id sets the vendor name, and the first row that also has its device id
 * supplies the remaining fields and ends the scan. The rows fill the same OHCI1394_DEV_INFO fields
 * as the online database.
 */
#include "fwi_ohci1394_devices.h"

namespace fwi {

namespace {
// Shared notes text, referred to by several rows rather than repeated in each.
constexpr const char* N = "This controller is not compatible with SORN drivers.";
constexpr const char* L = "This controller has been verified to work with SORN drivers with limited capability. "
                          "On some older motherboards, it may only support a limited number of audio channels.";
// Empty notes; ohci1394_copy_field turns it into an empty field.
constexpr const char* none = "";
// Used in the transmit and receive columns where no context count is given, so lookup copies this
// text instead of a number.
constexpr const char* U = "Unknown";
} // namespace

const std::vector<ohci1394_known_controller>& ohci1394_builtin_table()
{
    // Each row gives vendor id, device id, vendor name, chipset, transmit and receive contexts,
    // speed in Mbit/s, support and notes, in the order of ohci1394_known_controller. Ids are four
    // lower-case hex digits, so strcmp can match them against the "%04x" ids read from the
    // registry. A support of 65535 is the value set_unknown writes when nothing matches.
    static const std::vector<ohci1394_known_controller> table = {
        { "9004", "5800", "Adaptec", "AIC-5800", "2", "2", 400, 0, N },
        { "10b9", "5251", "Acer Laboratories, Inc.", "M5251", U, U, 400, 0, N },
        { "1025", "5251", "Acer Laboratories, Inc.", "M5251", U, U, 400, 0, N },
        { "10b9", "5253", "Acer Laboratories, Inc.", "M5253/M5271", "8", "4", 400, 0, N },
        { "1102", "4001", "Creative", "Audigy/EMU10K1", "8", "4", 400, 65535, none },
        { "10cf", "200c", "Fujitsu", "MB86613", "4", "4", 400, 65535, none },
        { "8086", "7605", "Intel", "82372FB", U, U, 400, 65535, none },
        { "197b", "2380", "JMicron Technology", "JMB380/JMB381/JMB383", U, U, 400, 0, N },
        { "11c1", "5811", "LSI (Agere, Lucent)", "FW321/FW322/FW323", "8", "8", 400, 1, none },
        { "11c1", "5903", "LSI (Agere, Lucent)", "FW533", "8", "8", 400, 65535, none },
        { "11c1", "5901", "LSI (Agere, Lucent)", "FW643", "8", "8", 800, 1, none },
        { "100b", "000f", "National Semiconductor", "CS4210", "8", "8", 400, 65535, none },
        { "1033", "0063", "NEC Electronics", "D72862", "4", "4", 400, 0, N },
        { "1033", "00cd", "NEC Electronics", "D72870", "4", "4", 400, 2, N },
        { "1033", "00ce", "NEC Electronics", "D72871/D72872", "4", "4", 400, 0, N },
        { "1033", "00e7", "NEC Electronics", "D72873", "4", "4", 400, 0, N },
        { "1033", "00f2", "NEC Electronics", "D72874", "4", "4", 400, 0, N },
        { "10de", "006e", "NVIDIA", "nForce MCP2", U, U, 400, 65535, none },
        { "1217", "ffff", "O2Micro International", "OZxxxx", U, U, 400, 65535, none },
        { "1045", "c881", "OPTi", "82C881", "4", "4", 400, 65535, none },
        { "1180", "0551", "Ricoh", "R5C551", "4", "4", 400, 0, N },
        { "1180", "0552", "Ricoh", "R5C552", "4", "4", 400, 0, N },
        { "1180", "0554", "Ricoh", "R5C553", "4", "4", 400, 0, N },
        { "1180", "0832", "Ricoh", "R5C832", "4", "4", 400, 0, N },
        { "1039", "7007", "Silicon Integrated Systems", "7007", U, U, 400, 65535, none },
        { "104d", "8009", "Sony", "CDX1947", "2", "2", 400, 0, N },
        { "104d", "8039", "Sony", "CDX3222", "4", "4", 400, 65535, none },
        { "104c", "8000", "Texas Instruments", "TSB12LV21A/TSB12LV21B", U, U, 400, 0, N },
        { "104c", "8009", "Texas Instruments", "TSB12LV22", "8", "4", 400, 65535, none },
        { "104c", "8019", "Texas Instruments", "TSB12LV23", "8", "4", 400, 65535, none },
        { "104c", "8020", "Texas Instruments", "TSB12LV26", "8", "4", 400, 65535, none },
        { "104c", "8026", "Texas Instruments", "TSB43AB21A", "8", "4", 400, 1, none },
        { "104c", "8021", "Texas Instruments", "TSB43AA22", "8", "4", 400, 1, none },
        { "104c", "8022", "Texas Instruments", "TSB43AB22", "8", "4", 400, 1, none },
        { "104c", "8023", "Texas Instruments", "TSB43AB22A", "8", "4", 400, 1, none },
        { "104c", "8024", "Texas Instruments", "TSB43AB23", "8", "4", 400, 1, none },
        { "104c", "8025", "Texas Instruments", "TSB82AA2B/TSB83AA22A/TSB83AA23", "8", "4", 800, 1, none },
        { "104c", "8235", "Texas Instruments", "XIO2200A", "4", "4", 400, 1, none },
        { "104c", "823f", "Texas Instruments", "XIO2213", "8", "4", 800, 1, none },
        { "1106", "0130", "VIA Technologies", "VT6305", "4", "4", 400, 65535, none },
        { "1106", "3040", "VIA Technologies", "VT6306", "8", "8", 400, 2, L },
        { "1106", "3044", "VIA Technologies", "VT6307/VT6308", "8", "4", 400, 1, none },
        { "1106", "3403", "VIA Technologies", "VT6315/VT6330", "8", "4", 400, 1, none },
    };
    // A reference to the one static table is returned, so nothing is copied per call.
    return table;
}

} // namespace fwi
