#pragma once

// The setup file: the MIDI setup kept across runs of the server, as UTF-8 text, one item a line,
// fields separated by one space:
//
//     zelk-midi-setup 1                      first line: format and version
//     next-id <n>                            the reference the next new object gets
//     device <ref> <driver factory id | ->   a device, "-" when no driver owns it
//     entity <ref> <embedded 0|1>            an entity of the last device
//     source <ref>                           a source of the last entity
//     destination <ref>                      a destination of the last entity
//     int <key> <value>                      an integer property of the last object line
//     string <key> <value>                   a string property of the last object line
//
// A string value is the rest of the line and may be empty. In keys and values every byte below
// 0x21 or above 0x7E and every '%' is written as %XX (upper-case hex), except that a value keeps
// its spaces. Blank lines and lines starting with '#' are skipped. References are decimal.

#include "coremidi/SetupRecord.h"

#include <optional>
#include <string>

namespace coremidi {

std::string format_setup(const SetupRecord& setup);

// The setup in `text`; nullopt with a description (line number and reason) in *error when the
// text is not a valid setup: unknown keyword, an item without its owner, a reference used twice,
// a malformed number or escape.
std::optional<SetupRecord> parse_setup(const std::string& text, std::string* error);

// Reads the file at `path`. A missing file is an empty setup (the first run); a file that
// cannot be read or parsed gives nullopt and *error.
std::optional<SetupRecord> load_setup_file(const std::string& path, std::string* error);

// Writes the file whole or not at all, through the guarded writer, creating missing parent
// folders. False with *error ("<path> not saved (<reason>)") on failure; the old file is whole.
bool save_setup_file(const std::string& path, const SetupRecord& setup, std::string* error);

} // namespace coremidi
