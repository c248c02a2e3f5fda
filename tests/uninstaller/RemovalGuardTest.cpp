// Which listed paths and package ids the uninstaller accepts, whatever the disk holds.
#include <RemovalGuard.h>

#include <gtest/gtest.h>

using namespace zelk::uninstaller;

namespace {

// Product names that the accepted paths are checked against.
const std::vector<std::string> kNames = {"ZelkFireWire", "Zelk-i Control"};

// Refusal depends on the path's text alone: quotes, $, backquotes and * are accepted where a
// product name appears, while relative or empty paths, . or .. or empty components, a trailing
// slash, a component starting with -, CR or newline, a bare top-level product folder and an
// overlong path are refused.
TEST(RemovalGuard, RefusesPathsThatDoNotPlainlyNameTheProduct)
{
    const struct {
        std::string path;
        bool accepted;
    } cases[] = {
        {"/Library/Extensions/ZelkFireWire.kext", true},
        {"/Applications/Zelk-i Control.app/Contents/MacOS/Zelk-i Control", true},
        {"/Library/Preferences/com.zelk.ZelkFireWire it's \"$HOME\" `id`;*.plist", true},
        {"/ZelkFireWireData/file", true},
        {"/Library/ZelkFireWire/../../System", false},
        {"/Library/Zelk-i Control/..", false},
        {"/Library/./ZelkFireWire", false},
        {"/Library//ZelkFireWire", false},
        {"/Library/ZelkFireWire/", false},
        {"Library/ZelkFireWire", false},
        {"", false},
        {"/", false},
        {"/ZelkFireWire", false},
        {"/Library/-ZelkFireWire", false},
        {"/Library/ZelkFireWire/-rf", false},
        {"/Library/ZelkFire\nWire/ZelkFireWire", false},
        {"/Library/ZelkFireWire\r", false},
        {"/Library/Extensions/Other.kext", false},
        {"/Library/" + std::string(1020, 'a') + "/ZelkFireWire", false},
    };
    for (const auto& c : cases) {
        // An empty reason means accepted; otherwise the reason is printed with the failing path.
        std::string reason = syntacticRefusal(c.path, kNames);
        EXPECT_EQ(reason.empty(), c.accepted) << "path \"" << c.path << "\": " << reason;
    }
}

// Accepted ids use letters, digits, dots, underscores and hyphens and start with neither a hyphen
// nor a dot; slashes, spaces, newlines, the empty id and a 256-character id are refused.
TEST(RemovalGuard, AcceptsOnlyPlainPackageIds)
{
    const struct {
        std::string id;
        bool safe;
    } cases[] = {
        {"com.zelk.pkg.ZelkFireWire", true},
        {"com.zelk.pkg.ZelkFireWire_Audio-4", true},
        {"-ZelkFireWire", false},
        {".ZelkFireWire", false},
        {"com.zelk/../ZelkFireWire", false},
        {"com.zelk ZelkFireWire", false},
        {"com.zelk.ZelkFireWire\n", false},
        {"", false},
        {std::string(256, 'a'), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isSafePackageId(c.id), c.safe) << "id \"" << c.id << "\"";
}

} // namespace
