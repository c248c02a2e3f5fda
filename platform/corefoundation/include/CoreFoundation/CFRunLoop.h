#pragma once

// Run loops: each thread has one, created on first use. A run loop waits for its sources in
// one mode at a time and calls them out, and tells its observers where it is.
//
// Threads: the loop is run only by its own thread (CFRunLoopRun, CFRunLoopRunInMode act on the
// caller's loop), and every callout (source perform, file-descriptor callback, observer) runs
// on that thread, from inside that run, never inside the call that made the source ready.
// Adding and removing sources and observers, CFRunLoopStop, CFRunLoopWakeUp,
// CFRunLoopCopyCurrentMode and invalidation may be called from any thread.
//
// Removing or invalidating a source or observer on the loop's own thread (also from inside a
// callout) means it is not called again. From another thread, a callout that the loop has
// already begun is not waited for, as on the platform; none starts after the loop next looks.
//
// Sources: version-0 sources (CFRunLoopSourceCreate) fire when signalled; file-descriptor
// sources (ZelkCFRunLoopSourceCreateWithFileDescriptor in ZelkCFExtensions.h) fire while their
// descriptor is readable. Among ready sources, lower order fires first.
//
// Modes are named by strings. kCFRunLoopCommonModes stands for the set of common modes, which
// holds the default mode: an item added to it is part of the default mode too.
//
// Time limits are measured on the user-side clock (cf::user_clock(), <cf/Clock.h>), which tests
// may replace with a manual clock.

#include <CoreFoundation/CFBase.h>

ZELK_CF_EXTERN_C_BEGIN

typedef struct ZelkCFRunLoop* CFRunLoopRef;
typedef struct ZelkCFRunLoopSource* CFRunLoopSourceRef;
typedef struct ZelkCFRunLoopObserver* CFRunLoopObserverRef;

// The mode names, constant strings. They are calls rather than variables so that they are
// ready whenever they are used, also from static initialisers in other files.
CFStringRef ZelkCFRunLoopDefaultMode(void);
CFStringRef ZelkCFRunLoopCommonModes(void);
#define kCFRunLoopDefaultMode ZelkCFRunLoopDefaultMode()
#define kCFRunLoopCommonModes ZelkCFRunLoopCommonModes()

typedef SInt32 CFRunLoopRunResult;
enum {
    kCFRunLoopRunFinished = 1,      // the mode has no sources
    kCFRunLoopRunStopped = 2,       // CFRunLoopStop
    kCFRunLoopRunTimedOut = 3,      // the time limit passed
    kCFRunLoopRunHandledSource = 4, // one source was handled and the caller asked to return then
};

typedef CFOptionFlags CFRunLoopActivity;
enum {
    kCFRunLoopEntry = (1UL << 0),
    kCFRunLoopBeforeSources = (1UL << 2),
    kCFRunLoopBeforeWaiting = (1UL << 5),
    kCFRunLoopAfterWaiting = (1UL << 6),
    kCFRunLoopExit = (1UL << 7),
    kCFRunLoopAllActivities = 0x0FFFFFFFU,
};

CFTypeID CFRunLoopGetTypeID(void);
CFTypeID CFRunLoopSourceGetTypeID(void);
CFTypeID CFRunLoopObserverGetTypeID(void);

// The calling thread's loop, not retained for the caller (retain it to keep it past the
// thread's end). NULL when the loop's wake-up descriptor cannot be made.
CFRunLoopRef CFRunLoopGetCurrent(void);

// The mode the loop is running in, retained for the caller; NULL when it is not running.
CFStringRef CFRunLoopCopyCurrentMode(CFRunLoopRef rl);

// Runs the caller's loop in the default mode until CFRunLoopStop or until the mode has no
// sources left. Observers alone do not keep it running.
void CFRunLoopRun(void);

// Runs the caller's loop in `mode` for at most `seconds` (0: one look at what is ready, without
// waiting). Returns at once with kCFRunLoopRunFinished, telling no observer, when the mode has
// no sources. Runs may nest (a callout may run the loop again); the stop then ends the inner one.
CFRunLoopRunResult CFRunLoopRunInMode(CFStringRef mode, CFTimeInterval seconds, Boolean returnAfterSourceHandled);

// Ends the loop's innermost run after the current callout. A loop that is not running ignores it.
void CFRunLoopStop(CFRunLoopRef rl);
// Makes a waiting loop look at its sources again (after CFRunLoopSourceSignal).
void CFRunLoopWakeUp(CFRunLoopRef rl);

// The loop retains what is added until it is removed; adding twice to one mode adds once.
void CFRunLoopAddSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFStringRef mode);
void CFRunLoopRemoveSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFStringRef mode);
Boolean CFRunLoopContainsSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFStringRef mode);
void CFRunLoopAddObserver(CFRunLoopRef rl, CFRunLoopObserverRef observer, CFStringRef mode);
void CFRunLoopRemoveObserver(CFRunLoopRef rl, CFRunLoopObserverRef observer, CFStringRef mode);

//==== Version-0 sources: fired on the loop's thread after CFRunLoopSourceSignal.
// info is passed to every callback; retain/release (may be NULL) are called when the source
// takes and drops it. schedule/cancel (may be NULL) are called, on the thread that adds or
// removes it, when the source joins or leaves a loop's mode. perform is called when it fires.
// copyDescription, equal and hash are accepted and not used. version must be 0.
typedef struct {
    CFIndex version;
    void* info;
    const void* (*retain)(const void* info);
    void (*release)(const void* info);
    CFStringRef (*copyDescription)(const void* info);
    Boolean (*equal)(const void* info1, const void* info2);
    CFHashCode (*hash)(const void* info);
    void (*schedule)(void* info, CFRunLoopRef rl, CFStringRef mode);
    void (*cancel)(void* info, CFRunLoopRef rl, CFStringRef mode);
    void (*perform)(void* info);
} CFRunLoopSourceContext;

CFRunLoopSourceRef CFRunLoopSourceCreate(CFAllocatorRef allocator, CFIndex order, CFRunLoopSourceContext* context);
// Marks the source ready: it fires once, in the next pass of a loop that holds it.
void CFRunLoopSourceSignal(CFRunLoopSourceRef source);
// Takes the source out of every loop and mode for good.
void CFRunLoopSourceInvalidate(CFRunLoopSourceRef source);
Boolean CFRunLoopSourceIsValid(CFRunLoopSourceRef source);
CFIndex CFRunLoopSourceGetOrder(CFRunLoopSourceRef source);

//==== Observers: called on the loop's thread at the activities they ask for.
typedef struct {
    CFIndex version;
    void* info;
    const void* (*retain)(const void* info);
    void (*release)(const void* info);
    CFStringRef (*copyDescription)(const void* info);
} CFRunLoopObserverContext;

typedef void (*CFRunLoopObserverCallBack)(CFRunLoopObserverRef observer, CFRunLoopActivity activity, void* info);

// An observer that does not repeat is invalidated after its first call. Observers of one
// activity are called in increasing order. context may be NULL (info NULL).
CFRunLoopObserverRef CFRunLoopObserverCreate(CFAllocatorRef allocator, CFOptionFlags activities, Boolean repeats,
    CFIndex order, CFRunLoopObserverCallBack callout, CFRunLoopObserverContext* context);
void CFRunLoopObserverInvalidate(CFRunLoopObserverRef observer);
Boolean CFRunLoopObserverIsValid(CFRunLoopObserverRef observer);

ZELK_CF_EXTERN_C_END
