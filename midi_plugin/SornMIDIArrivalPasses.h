#pragma once

// The added-devices passes that follow the arrival of a FireWire node.
//
// A mixer's node is published before the kernel lists the mixer with its MIDI ports: that waits
// for the mixer's unit to start and for the kernel's first streaming restart with it. So one pass
// after the node's settling delay can come too early, and no later pass would run until some
// other node came or went. The pass is therefore repeated, a little apart, while the node is a
// mixer whose CoreMIDI device is not yet online; it stops as soon as the device is online, when
// the mixer is known to have no MIDI ports, or at a bound. A node that is no mixer gets its one
// pass and no more.
//
// The repeats run from a timer on the watcher's run loop: its thread waits for nothing between
// them, so other arrivals, departures and Stop are served meanwhile, and no pass ever holds up the
// MIDI paths beyond the short publication of its results.
//
// Threads: made, used and deleted on the thread of the run loop given at construction.

#include "RunLoopTimer.h"
#include "SornMIDIDevicePublisher.h"

#include <CoreFoundation/CFRunLoop.h>

#include <atomic>
#include <cstdint>
#include <vector>

class SornMIDIArrivalPasses {
public:
    // Passes per arrival at most: the first and up to 12 repeats, 250 ms apart, about 3 s in all
    // for a mixer that never comes online.
    static constexpr int kMaxPasses = 13;
    static constexpr uint64_t kRepeatIntervalNs = 250'000'000;

    // `publisher` is not owned and outlives this object.
    SornMIDIArrivalPasses(SornMIDIDevicePublisher* publisher, CFRunLoopRef loop);

    // Runs the pass for a node that has just settled, and follows the node with repeats (later,
    // on the run loop) while it is a mixer whose device is not yet online.
    void NodeArrived(uint64_t guid);
    // The node has gone: it is followed no more.
    void NodeLeft(uint64_t guid);

    // Whether a node with this GUID can be a mixer that the kernel driver takes: the class byte
    // 0x10 in bits 32 to 39 and a mixer's product id in bits 22 to 31.
    static bool IsMixerGUID(uint64_t guid);

    // Nodes still followed; any thread.
    size_t Following() const { return m_following.load(); }
    // A repeat is waiting for its time; any thread.
    bool RepeatPending() const { return m_timer.Armed(); }

private:
    struct Node {
        uint64_t guid = 0;
        int passes = 0;             // passes run since the node arrived
        bool listedBefore = false;  // the kernel listed the mixer at an earlier pass
    };

    void RunPass();
    void Forget(uint64_t guid);
    // True while the node still needs a repeat.
    bool StillWaiting(Node& node, bool streamsReadyBefore);

    SornMIDIDevicePublisher* m_publisher;
    std::vector<Node> m_nodes;
    std::atomic<size_t> m_following { 0 };
    RunLoopTimer m_timer;
};
