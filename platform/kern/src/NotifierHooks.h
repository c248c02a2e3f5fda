#pragma once
// The registry's calls into the matching notifications (IONotifier.cpp). Both run on the
// registry thread.

class IOService;

namespace kern::detail {

// After a registered service has been matched: publish and first-publish notifications.
void deliver_published(IOService* service);
// After a service was terminated (already inactive and out of matching).
void deliver_terminated(IOService* service);

} // namespace kern::detail
