#pragma once
// A refused file of the user's is kept, never overwritten: what stands at `path` is renamed (as it
// stands: a link is moved, not what it points at) to "<path><suffix>", or, when that name is
// taken, to the first free one of "<path><suffix>.1", "<path><suffix>.2", ... A copy kept from an
// earlier refusal therefore stays as it was.
//
// Threads: any.

#include <string>

namespace zelk::files {

// The name the file was kept under; empty when it could not be moved (`error` says why).
std::string keep_aside(const std::string& path, const std::string& suffix, std::string* error);

} // namespace zelk::files
