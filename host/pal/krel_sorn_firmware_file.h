#pragma once
// Firmware image files: finding the application information that a file carries.
//
// A file introduces its information with one of two 36-character markers inside a
// whitespace-delimited word:
//   record form  "B3F35591-997E-43dc-92BC-0904EFE8BC2B", followed by the first 144 bytes of an
//                FL_GET_APP_INFO_RETURN (four little-endian words, build time and date);
//   text form    "56448A3A-77AB-4631-A34D-5CD917EE4B24", whose 67 bytes hold six hexadecimal
//                texts (SDK major, minor, vendor id, product id, application major, minor).
// The words are taken as a stream extraction into a string takes them, and the information is
// read at offsets counted from the stream position noted before the word's extraction (the
// whitespace byte that ended the previous word, or the file's start): the record at that
// position + the marker's index in the word + 37, the text block at that position + the index.
// The first word with a marker decides; a word holding both is read in the record form.
//
// The file is outside input: the scan keeps no more than a marker's length of it in memory
// (however long a word is), and a file that ends early leaves the rest of the record zero.
// Pure functions of the file; any thread.

#include "krel_sorn_firmware_records.h"

#include <zelk/files/GuardedFile.h>

#include <istream>
#include <optional>
#include <string>

namespace krel::sorn {

// The information in `fws`, read from its start; nothing when no word carries a marker. The
// stream must be seekable.
std::optional<FL_GET_APP_INFO_RETURN> find_firmware_app_info(std::istream& fws);

// The information in the file at `file`, opened through the guarded reader. Raises
// xptn_resource_file ("File open error") when the file is missing or refused (a folder, a FIFO, a
// device, larger than a firmware image can be; the expression text names the file and why) and xptn_resource_firmware ("Invalid firmware binary") when it carries
// no marker (an empty file included).
FL_GET_APP_INFO_RETURN firmware_file_info(const std::string& file);

// "<file> is missing" or "<file> refused (<error>)": the expression text of a file that is not read.
std::string firmware_file_refusal(const std::string& file, zelk::files::Outcome outcome, const std::string& error);

} // namespace krel::sorn
