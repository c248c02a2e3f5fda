#pragma once
// What `zelkfw-sim list` and `plug` answers say about owners: read back by `plug`, which returns
// once the driver owns the mixers again (a bus reset takes every owner away until the driver
// claims its mixers anew, a few seconds later).

#include <map>
#include <string>

namespace simtool {

// Each node of the list text by its GUID (16 hex digits): true when this host owns it.
std::map<std::string, bool> owned_by_this_host(const std::string& list_text);

// The GUID (16 hex digits) after the first "guid:" in `text`; empty when there is none.
std::string first_guid(const std::string& text);

} // namespace simtool
