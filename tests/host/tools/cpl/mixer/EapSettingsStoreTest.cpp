// The EAP settings file: its three forms, saving, and files that are refused.

#include "../gui/JuceTestEnvironment.h"

#include <EapProperties.h>
#include <EapPropertiesFile.h>
#include <EapSettingsFormat.h>

#include "../HostileXml.h"
#include "../LogCapture.h"

#include <gtest/gtest.h>
#include <zelk/files/GuardedFile.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace mixer;

// Each test gets a fresh folder: SetUp makes the temporary path a directory and points file at a
// settings file inside it that does not exist yet. TearDown removes the folder and everything in
// it.
class EapSettingsStore : public ::testing::Test {
protected:
    // Used for its unique path only; SetUp turns that path into a directory.
    juce::TemporaryFile folder;
    juce::File file;

    void SetUp() override
    {
        folder.getFile().createDirectory();
        file = folder.getFile().getChildFile ("ZelkFireWire.eap.settings");
    }
    void TearDown() override { folder.getFile().deleteRecursively(); }
};

TEST_F (EapSettingsStore, EachFormReadsBackTheSameValuesWithKeysOfAnyCase)
{
    // The three forms are XML, binary and compressed binary. Each form is saved, checked by its
    // first bytes, read back and deleted before the next form starts.
    for (int options : { int (EapPropertiesFile::storeAsXML), int (EapPropertiesFile::storeAsBinary),
                         int (EapPropertiesFile::storeAsBinary | EapPropertiesFile::storeAsCompressedBinary) }) {
        {
            // A delay of -1 means no timed save. The inner scope ends this store before the file
            // is inspected, so only the explicit save writes.
            EapPropertiesFile settings (file, -1, options);
            settings.setValue ("00aa", "plain");
            auto element = juce::parseXML ("<EAP_DESC><VER VERSION=\"1\"/></EAP_DESC>");
            // The second value is stored as an XML element, under a key in lower case.
            settings.setValue ("02c3a11001801234", element.get());
            EXPECT_TRUE (settings.needsToBeSaved());
            ASSERT_TRUE (settings.save());
        }
        juce::MemoryBlock head;
        file.loadFileAsData (head);
        const auto magic = head.toString().substring (0, 4);
        // The first four bytes name the form: an XML declaration, "PROP" for binary, "CPRP" for
        // compressed. The test's 8 and 2 are taken as the values of storeAsXML and storeAsBinary.
        EXPECT_EQ (magic, options == 8 ? "<?xm" : (options == 2 ? "PROP" : "CPRP"));

        EapPropertiesFile again (file, -1, options);
        EXPECT_TRUE (again.getLoadError().isEmpty()) << again.getLoadError();
        // The key was written as "00aa" and is read as "00AA", so lookups ignore the case of keys.
        EXPECT_EQ (again.getValue ("00AA"), "plain");
        auto back = again.getXmlValue ("02C3A11001801234");
        ASSERT_NE (back, nullptr);
        EXPECT_TRUE (back->hasTagName ("EAP_DESC"));
        EXPECT_FALSE (again.needsToBeSaved()) << "a freshly read file needs no writing";
        // Deleted so the next form starts from no file.
        file.deleteFile();
    }
}

TEST_F (EapSettingsStore, NothingIsWrittenUntilSavedWithoutADelayAndASaveReplacesTheFileWhole)
{
    EapPropertiesFile settings (file, -1, EapPropertiesFile::storeAsXML);
    // With a delay of -1, a change alone writes nothing; the file appears only at save().
    settings.setValue ("key", "value");
    EXPECT_FALSE (file.exists());
    ASSERT_TRUE (settings.save());
    EXPECT_TRUE (file.existsAsFile());
    // No temporary is left beside it.
    EXPECT_EQ (folder.getFile().getNumberOfChildFiles (juce::File::findFilesAndDirectories, "*"), 1);

    // The next save writes a new file and moves it over the old one, never into the old one: a
    // second name of the old file keeps its content whole (a save cut short in place would have
    // destroyed it).
    juce::MemoryBlock first;
    ASSERT_TRUE (file.loadFileAsData (first));
    const auto held = folder.getFile().getChildFile ("held");
    // A hard link gives the old file a second name on the same inode. If the save wrote into the
    // old inode, held would change with it.
    ASSERT_EQ (::link (file.getFullPathName().toRawUTF8(), held.getFullPathName().toRawUTF8()), 0);
    // The new value is 600 bytes, so a write in place could not leave the old bytes as they were.
    settings.setValue ("key", juce::String::repeatedString ("other ", 100));
    ASSERT_TRUE (settings.save());
    juce::MemoryBlock kept;
    ASSERT_TRUE (held.loadFileAsData (kept));
    // held still has the first bytes, so the save made a new file and renamed it over the old
    // name.
    EXPECT_EQ (kept, first);
    EXPECT_EQ (EapPropertiesFile (file, -1, EapPropertiesFile::storeAsXML).getValue ("key"), settings.getValue ("key"));
    // Two entries, the file and held; the save left no temporary file behind.
    EXPECT_EQ (folder.getFile().getNumberOfChildFiles (juce::File::findFilesAndDirectories, "*"), 2);
}

// With a delay the file is written that long after the last change, on the store's own timer
// (500 ms; two changes 300 ms apart: one write, 500 ms after the second, measured, not slept
// for); and a program that must end at once writes every file holding a change not yet written.
TEST_F (EapSettingsStore, TheFileIsWrittenTheDelayAfterTheLastChangeAndPendingChangesAreWrittenAtOnce)
{
    using Clock = std::chrono::steady_clock;
    const auto delay = std::chrono::milliseconds (500);
    // The store takes its delay as whole milliseconds.
    EapPropertiesFile settings (file, (int) delay.count(), EapPropertiesFile::storeAsXML);
    settings.setValue ("fader", "first");
    const auto first = Clock::now();
    cpl_test::pumpUntil ([&] { return Clock::now() - first >= std::chrono::milliseconds (300); });
    // Only a machine stalled for longer than the delay has written it by now: start from none.
    file.deleteFile();
    // The delay is measured from this second change.
    const auto second = Clock::now();
    settings.setValue ("fader", "second");

    // Up to 10 seconds are allowed for the write, so a slow machine does not fail the test.
    ASSERT_TRUE (cpl_test::pumpUntil ([&] { return file.existsAsFile(); }, std::chrono::seconds (10)));
    // At least 500 ms after the second change. A timer counted from the first change would have
    // written about 200 ms after it.
    EXPECT_GE (Clock::now() - second, delay) << "written the delay after the first change, not after the last";
    EXPECT_FALSE (settings.needsToBeSaved());
    EXPECT_EQ (EapPropertiesFile (file, -1, EapPropertiesFile::storeAsXML).getValue ("fader"), "second");

    const auto other = folder.getFile().getChildFile ("other.settings");
    // The second store waits its own delay, so both stores hold unwritten changes when saveAllNow
    // runs.
    EapPropertiesFile otherSettings (other, EapPropertiesFile::saveSoonMilliseconds, EapPropertiesFile::storeAsXML);
    settings.setValue ("fader", "last");
    otherSettings.setValue ("key", "value");
    // saveAllNow writes at once every store holding a change not yet written, without waiting for
    // their timers; the two reads right after it show this.
    EapPropertiesFile::saveAllNow();
    EXPECT_EQ (EapPropertiesFile (file, -1, EapPropertiesFile::storeAsXML).getValue ("fader"), "last");
    EXPECT_EQ (EapPropertiesFile (other, -1, EapPropertiesFile::storeAsXML).getValue ("key"), "value");
}

TEST_F (EapSettingsStore, DamagedOrHostileFilesAreRefusedKeptAsideAndNeverOverwritten)
{
    // 10000 opening tags nested inside each other and never closed.
    juce::MemoryOutputStream deep;
    for (int i = 0; i < 10000; ++i)
        deep << "<a>";
    juce::MemoryBlock truncatedBinary;
    {
        // A binary header stating 3, then only five bytes of text.
        juce::MemoryOutputStream out (truncatedBinary, false);
        out.write ("PROP", 4);
        out.writeInt (3);
        out.write ("a\0b\0c", 5);
    }
    juce::StringPairArray values;
    values.set ("k", juce::String::repeatedString ("v", 5000));
    // A 5000-byte value compressed, then cut to half its size.
    auto packed = writeBinarySettings (values, true);
    packed.setSize (packed.getSize() / 2);

    // A whole file as a save writes it, with a NUL after it; its value comes back as the text of
    // the element it holds.
    juce::MemoryBlock wholeThenNul;
    const auto description = juce::parseXML ("<EAP_DESC><VER VERSION=\"1\"/></EAP_DESC>")->toString().toStdString();
    {
        juce::StringPairArray saved;
        saved.set ("a", juce::String (description));
        juce::MemoryOutputStream out (wholeThenNul, false);
        // settingsToXml writes the values as a save would, and a single NUL byte follows them.
        settingsToXml (saved)->writeTo (out, juce::XmlElement::TextFormat());
        out.writeByte (0);
    }

    struct Case {
        const char* what;
        juce::MemoryBlock bytes;
        // The text before a NUL is the file's text: when that is whole, the file is read, and
        // "a" has this value.
        const char* read = nullptr;
    };
    // Every case without a read value is expected to be refused, logged once and kept aside; a
    // case with a read value is expected to load with exactly that value for "a".
    const Case cases[] = {
        { "truncated XML", juce::MemoryBlock ("<?xml version=\"1.0\"?><PROPERTIES><VALUE name=\"a\" val=\"", 50) },
        { "another root", juce::MemoryBlock ("<OTHER><VALUE name=\"a\" val=\"b\"/></OTHER>", 40) },
        { "deep nesting", deep.getMemoryBlock() },
        { "truncated binary", truncatedBinary },
        { "truncated compressed", packed },
        { "garbage compressed", juce::MemoryBlock ("CPRPnotzlib", 11) },
        // The framework's parser never returns from a processing instruction followed by text.
        { "inner processing instruction", juce::MemoryBlock ("<PROPERTIES><?x?>Q</PROPERTIES>", 31) },
        // The framework's parser reads past the end of a reference cut short at the end.
        { "reference cut short", juce::MemoryBlock ("<PROPERTIES><VALUE name=\"a\">&#n&#x", 34) },
        { "bare ampersand", juce::MemoryBlock ("<PROPERTIES><VALUE name=\"a&b\" val=\"1\"/></PROPERTIES>", 52) },
        { "binary text not UTF-8", juce::MemoryBlock ("PROP\x01\0\0\0k\0\xff\xfe<\0", 14) },
        // The framework copies a string with an overlong form past the end of the copy.
        { "overlong form in XML", juce::MemoryBlock ("<PROPERTIES><VALUE name=\"a\" val=\"\xc0\xbc\"/></PROPERTIES>", 51) },
        { "overlong form in binary text", juce::MemoryBlock ("PROP\x01\0\0\0k\0\xc0\xbc\0", 13) },
        // Whatever the first bytes: the framework's text ends at a NUL, the file does not.
        { "a file of NULs", juce::MemoryBlock (4096, true) },
        { "a NUL, then garbage", juce::MemoryBlock ("\x00\x01garbage<<<", 12) },
        { "a cut file, then NULs", juce::MemoryBlock ("<PROPERTIES><VALUE name=\"a\" val=\"b\"/><VAL\0\0\0\0", 45) },
        { "a whole file, then a NUL", wholeThenNul, description.c_str() },
        { "a whole file, then NULs and other bytes", juce::MemoryBlock ("<PROPERTIES><VALUE name=\"a\" val=\"b\"/></PROPERTIES>\0\0\xff<", 54), "b" },
    };
    // The shared hostile XML cases are appended with no read value, so each one must be refused.
    std::vector<Case> all (std::begin (cases), std::end (cases));
    for (const auto& hostile : cpl_test::hostileXml())
        all.push_back ({ hostile.what, juce::MemoryBlock (hostile.text.data(), hostile.text.size()) });
    for (const auto& c : all) {
        ASSERT_TRUE (file.replaceWithData (c.bytes.getData(), c.bytes.getSize()));
        // Collects the log lines written while it lives, one per refusal.
        cpl_test::LogCapture log;
        {
            EapPropertiesFile settings (file, -1, EapPropertiesFile::storeAsXML);
            // The load error is empty exactly when the case is expected to be read.
            EXPECT_EQ (settings.getLoadError().isEmpty(), c.read != nullptr) << c.what << ": " << settings.getLoadError();
            EXPECT_EQ (log.lines.size(), c.read != nullptr ? 0 : 1) << c.what;
            // A read file holds only "a"; a refused file leaves the store empty, never partly
            // filled.
            EXPECT_EQ (settings.getAllProperties().size(), c.read != nullptr ? 1 : 0) << c.what;
            if (c.read != nullptr) {
                EXPECT_EQ (settings.getValue ("a"), c.read) << c.what;
            }
            // A store that refused its file must still take a change and save it.
            settings.setValue ("mine", "1");
            ASSERT_TRUE (settings.save()) << c.what;
        }
        juce::MemoryBlock aside;
        // A refused file is moved aside under the same name with ".damaged" added.
        const auto damaged = file.getSiblingFile (file.getFileName() + ".damaged");
        if (c.read == nullptr) {
            ASSERT_TRUE (damaged.loadFileAsData (aside)) << c.what;
            // The bytes kept aside are exactly the bytes that were refused.
            EXPECT_EQ (aside, c.bytes) << c.what << ": the refused file is kept as it was";
        } else {
            EXPECT_FALSE (damaged.exists()) << c.what << ": a file read is not kept aside";
        }
        // A fresh load shows the save holds the new key and, for files that were read, the old "a"
        // too.
        EapPropertiesFile again (file, -1, EapPropertiesFile::storeAsXML);
        EXPECT_EQ (again.getValue ("mine"), "1") << c.what;
        EXPECT_EQ (again.getValue ("a"), c.read != nullptr ? c.read : "") << c.what;
        // Emptied for each case, so the next refused file is kept as ".damaged" again and not as
        // ".damaged.1".
        folder.getFile().deleteRecursively();
        folder.getFile().createDirectory();
    }
}

TEST_F (EapSettingsStore, ASpecialFileAtThePathIsRefusedWithoutBlockingAndMovedAsideBySaving)
{
    struct Case {
        const char* what;
        // Puts the special entry at the settings path and reports whether that worked.
        std::function<bool()> make;
    };
    // A FIFO with no writer or an endless device would hang a plain read; a folder cannot be read
    // as a file. Each must be refused at once.
    const Case cases[] = {
        { "FIFO", [&] { return ::mkfifo (file.getFullPathName().toRawUTF8(), 0600) == 0; } },
        { "folder", [&] { return file.getChildFile ("inside").create().wasOk(); } },
        { "endless device", [&] { return ::symlink ("/dev/zero", file.getFullPathName().toRawUTF8()) == 0; } },
    };
    const auto aside = file.getSiblingFile (file.getFileName() + ".damaged");
    for (const auto& c : cases) {
        SCOPED_TRACE (c.what);
        ASSERT_TRUE (c.make());
        // lstat records the entry itself, so for the symbolic link its own inode is taken, not
        // that of the device.
        struct stat made {};
        ASSERT_EQ (::lstat (file.getFullPathName().toRawUTF8(), &made), 0);
        cpl_test::LogCapture log;
        {
            EapPropertiesFile settings (file, -1, EapPropertiesFile::storeAsXML);
            EXPECT_FALSE (settings.getLoadError().isEmpty());
            EXPECT_EQ (log.lines.size(), 1);
            settings.setValue ("mine", "1");
            ASSERT_TRUE (settings.save());
        }
        struct stat kept {};
        ASSERT_EQ (::lstat (aside.getFullPathName().toRawUTF8(), &kept), 0) << "what stood there is kept aside";
        // The same inode now sits under the ".damaged" name, so the entry was renamed aside, not
        // copied or made again.
        EXPECT_EQ (kept.st_ino, made.st_ino);
        // The save left an ordinary file at the path, holding the new value.
        EXPECT_EQ (EapPropertiesFile (file, -1, EapPropertiesFile::storeAsXML).getValue ("mine"), "1");
        folder.getFile().deleteRecursively();
        folder.getFile().createDirectory();
    }
}

// A link to a file not made yet (as people keep their dotfiles elsewhere) is no damaged file: it
// reads as no file, and the save makes the file where it points, the link kept.
TEST_F (EapSettingsStore, ALinkToAFileNotMadeYetIsSavedWhereItPoints)
{
    const auto target = folder.getFile().getChildFile ("elsewhere.settings");
    // The link points at a file that does not exist yet.
    ASSERT_EQ (::symlink (target.getFullPathName().toRawUTF8(), file.getFullPathName().toRawUTF8()), 0);
    cpl_test::LogCapture log;
    {
        EapPropertiesFile settings (file, -1, EapPropertiesFile::storeAsXML);
        EXPECT_TRUE (settings.getLoadError().isEmpty()) << settings.getLoadError();
        settings.setValue ("mine", "1");
        ASSERT_TRUE (settings.save()) << settings.getSaveError();
    }
    // No log lines: the missing target was not counted as a refused file.
    EXPECT_TRUE (log.lines.isEmpty()) << log.lines.joinIntoString ("\n");
    // The save wrote through the link, so the link stays and the target is created.
    EXPECT_TRUE (file.isSymbolicLink());
    EXPECT_TRUE (target.existsAsFile());
    EXPECT_EQ (EapPropertiesFile (target, -1, EapPropertiesFile::storeAsXML).getValue ("mine"), "1");
    // Two entries, the link and its target; no ".damaged" copy was made.
    EXPECT_EQ (folder.getFile().getNumberOfChildFiles (juce::File::findFilesAndDirectories, "*"), 2) << "nothing kept aside";
}

TEST_F (EapSettingsStore, EachRefusedFileIsKeptUnderTheNextFreeNameAndNoKeptCopyIsOverwritten)
{
    // The names a refused file is kept under, in the order the refusals happen.
    const juce::String kept[] = { ".damaged", ".damaged.1", ".damaged.2" };
    for (int i = 0; i < 3; ++i) {
        // PROPERTIES is never closed, so this text is refused on each run, with a different value
        // so the three copies can be told apart.
        const juce::String refused = "<PROPERTIES><VALUE name=\"run\" val=\"" + juce::String (i) + "\"/>";
        ASSERT_TRUE (file.replaceWithText (refused));
        cpl_test::LogCapture log;
        EapPropertiesFile settings (file, -1, EapPropertiesFile::storeAsXML);
        EXPECT_FALSE (settings.getLoadError().isEmpty());
        settings.setValue ("mine", "1");
        ASSERT_TRUE (settings.save());
        // The log names the path each copy was kept under, and each copy takes the next free name.
        EXPECT_TRUE (log.lines.joinIntoString ("\n").contains ("kept as " + file.getFullPathName() + kept[i])) << log.lines.joinIntoString ("\n");
    }
    // Each copy still holds the text it had when it was refused, so no later refusal overwrote it.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ (file.getSiblingFile (file.getFileName() + kept[i]).loadFileAsString(),
                   "<PROPERTIES><VALUE name=\"run\" val=\"" + juce::String (i) + "\"/>")
            << "the copy kept at refusal " << i << " stays as it was";
}

// Sets an environment variable (or unsets it, for null) while it lives.
class ScopedEnv {
public:
    // Remembers any previous value before setting the new one; a null value unsets the variable.
    ScopedEnv (const char* name, const char* value) : name (name)
    {
        if (const char* was = std::getenv (name))
            previous = was, had = true;
        value != nullptr ? ::setenv (name, value, 1) : ::unsetenv (name);
    }
    // Puts the previous value back, or unsets the variable if it had none.
    ~ScopedEnv() { had ? ::setenv (name, previous.c_str(), 1) : ::unsetenv (name); }

private:
    // The caller's pointer is kept, not a copy, so the name must outlive this object; the literals
    // used here do.
    const char* name;
    std::string previous;
    bool had = false;
};

TEST_F (EapSettingsStore, TheFileIsUnderTheUsersConfigFolder)
{
    auto* properties = EapProperties::getInstance();
    properties->closeFiles();
    properties->setBaseFolder ({});
    properties->setStorageParameters ("ZelkFireWire", ".eap.settings", -1, EapPropertiesFile::storeAsXML);
    const auto config = folder.getFile().getChildFile ("config");
    const auto home = folder.getFile().getChildFile ("home");
    {
        ScopedEnv xdg ("XDG_CONFIG_HOME", config.getFullPathName().toRawUTF8());
        // With XDG_CONFIG_HOME set to an absolute path, the file is there under Preferences, the
        // application's folder, then the name and suffix.
        EXPECT_EQ (properties->getFile(), config.getChildFile ("Preferences/ZelkFireWire/ZelkFireWire.eap.settings"));
    }
    // An unset, empty or relative XDG_CONFIG_HOME is not used; the path falls back to .config
    // under HOME.
    for (const char* unusable : { static_cast<const char*> (nullptr), "", "relative/config" }) {
        ScopedEnv xdg ("XDG_CONFIG_HOME", unusable);
        ScopedEnv homeVariable ("HOME", home.getFullPathName().toRawUTF8());
        EXPECT_EQ (properties->getFile(), home.getChildFile (".config/Preferences/ZelkFireWire/ZelkFireWire.eap.settings"))
            << (unusable != nullptr ? unusable : "unset");
    }
    properties->setBaseFolder (cpl_test::mixerSettingsFolder());
}

TEST (EapSettingsText, OnlyStrictUtf8IsText)
{
    struct Case {
        const char* bytes;
        size_t size;
        bool text;
    };
    // Valid two-, three- and four-byte forms and a byte-order mark count as text. Overlong forms,
    // a surrogate, code points past the top, a cut ending, missing continuations and stray bytes
    // do not.
    const Case cases[] = {
        { "plain", 5, true },
        { "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb9", 11, true }, // two, three and four bytes
        { "\xef\xbb\xbf<a/>", 7, true },                            // a byte-order mark
        { "\xc0\xbc", 2, false },                                     // '<' in an overlong form
        { "\xe0\x80\xbc", 3, false },
        { "\xf0\x80\x80\xbc", 4, false },
        { "\xed\xa0\x80", 3, false },                                 // a surrogate
        { "\xf4\x90\x80\x80", 4, false },                             // past U+10FFFF
        { "a\xe2\x82", 3, false },                                    // cut short at the end
        { "\xe2\x28\xa1", 3, false },                                 // not followed by continuations
        { "\x80", 1, false },
        { "\xff\xfe", 2, false },
    };
    // On a failure the bytes are shown in hex, since they may not print.
    for (const auto& c : cases)
        EXPECT_EQ (isStrictUtf8 (c.bytes, c.size), c.text) << juce::String::toHexString (c.bytes, int (c.size));
}

// A settings folder named with a byte that is not UTF-8, which the framework's string cannot
// carry: the file is written, and read back, where the user said.
TEST_F (EapSettingsStore, AConfigFolderNamedInBytesThatAreNotUtf8IsWrittenWhereItIs)
{
    // The folder's last name ends in a lone 0xE9 byte, which is not valid UTF-8.
    const std::string config = folder.getFile().getFullPathName().toStdString() + "/caf\xE9";
    ASSERT_EQ (::mkdir (config.c_str(), 0700), 0);
    auto* properties = EapProperties::getInstance();
    properties->closeFiles();
    properties->setBaseFolder ({});
    properties->setStorageParameters ("ZelkFireWire", ".eap.settings", -1, EapPropertiesFile::storeAsXML);
    {
        ScopedEnv xdg ("XDG_CONFIG_HOME", config.c_str());
        auto* settings = properties->getUserSettings();
        ASSERT_NE (settings, nullptr);
        settings->setValue ("mine", "1");
        EXPECT_TRUE (settings->save());
        // Closing and reopening makes the second store read the file from disk, so the value
        // proves both the write and the read used that path.
        properties->closeFiles();
        auto* again = properties->getUserSettings();
        ASSERT_NE (again, nullptr);
        EXPECT_EQ (again->getValue ("mine"), "1");
        properties->closeFiles();
    }
    // Read with the raw byte path through zelk::files::read_file, outside the framework's strings,
    // capped at 1 MiB.
    const auto written = zelk::files::read_file (config + "/Preferences/ZelkFireWire/ZelkFireWire.eap.settings", 1 << 20);
    EXPECT_EQ (written.outcome, zelk::files::Outcome::read);
    EXPECT_NE (written.bytes.find ("\"mine\""), std::string::npos) << written.bytes;
    properties->setBaseFolder (cpl_test::mixerSettingsFolder());
}

TEST_F (EapSettingsStore, PropertiesMakeTheFileUnderPreferencesOrNone)
{
    auto* properties = EapProperties::getInstance();
    properties->closeFiles();
    properties->setBaseFolder (folder.getFile());
    properties->setStorageParameters ("ZelkFireWire", ".eap.settings", -1, EapPropertiesFile::storeAsXML);
    auto* settings = properties->getUserSettings();
    ASSERT_NE (settings, nullptr);
    // With a base folder, the file is the base folder, then Preferences, the application's folder,
    // then the name and suffix.
    EXPECT_EQ (settings->getFile(), folder.getFile().getChildFile ("Preferences/ZelkFireWire/ZelkFireWire.eap.settings"));
    // With false, the check shows no warning.
    EXPECT_TRUE (properties->testWriteAccess (false));
    properties->closeFiles();

    // A folder that cannot be made: a file stands where it would go. The warning says what it
    // always says; why the file cannot be saved is logged.
    const auto blocked = folder.getFile().getChildFile ("blocked");
    ASSERT_TRUE (blocked.getChildFile ("Preferences").createDirectory());
    // A plain file stands where the application's folder must be made.
    ASSERT_TRUE (blocked.getChildFile ("Preferences/ZelkFireWire").replaceWithText ("x"));
    properties->setBaseFolder (blocked);
    // getUserSettings gives null when the folder cannot be made.
    EXPECT_EQ (properties->getUserSettings(), nullptr);
    EXPECT_FALSE (properties->testWriteAccess (false));
    juce::StringArray shown;
    // Collects each warning as title and text instead of showing it.
    properties->setShowWarning ([&] (const juce::String& title, const juce::String& text) { shown.add (title + "|" + text); });
    cpl_test::LogCapture log;
    // With true, a failed check shows exactly one warning, through the callback above.
    EXPECT_FALSE (properties->testWriteAccess (true));
    properties->setShowWarning ({});
    const auto path = blocked.getFullPathName() + "/Preferences/ZelkFireWire/ZelkFireWire.eap.settings";
    EXPECT_EQ (shown, juce::StringArray ({ "ZelkFireWire - Unable to save settings|"
                                           "An error occurred when trying to save the application's settings file...\n\n"
                                           "In order to save and restore its settings, ZelkFireWire needs to be able to write to the following file:\n\n"
                                           + path + "\n\nMake sure that this file isn't read-only, and that the disk isn't full."
                                                    "\n\nDefaults will be used, but changes will not be saved." }))
        << shown.joinIntoString ("\n---\n");
    // The cause, that the folder cannot be made, appears only in the log, with the full path.
    EXPECT_EQ (log.lines, juce::StringArray ({ "Settings: " + path + " not saved (its folder cannot be made)" })) << log.lines.joinIntoString ("\n");
    // Put back for the other tests, which share this instance.
    properties->setBaseFolder (cpl_test::mixerSettingsFolder());
    properties->closeFiles();
}

} // namespace
