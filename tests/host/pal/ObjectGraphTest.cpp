#include "krel_sorn_pal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using krel::sorn::base;
using krel::sorn::reference;

// Records every destruction, to see that each object dies exactly once and in which order.
struct death_log {
    std::vector<std::string> order;
    std::map<std::string, int> count;
};

// A kit object in the shape of the system, bus and device classes: a virtual table, base right
// after it, and handles on other objects held with itself as referrer.
class node : public base {
public:
    node(std::string name, death_log& log) : m_name(std::move(name)), m_log(log) {}
    virtual ~node()
    {
        m_log.order.push_back(m_name);
        ++m_log.count[m_name];
        // Members release their handles after this: the releases of a dying cycle.
    }

    // A handle on `other`, held by this object (an up-link such as a bus's system handle).
    void hold(node* other) { m_up = other; }
    // An entry of this object's list (a system's bus list, a bus's device list).
    reference<node>& list(node* other)
    {
        m_list.emplace_back(other, this);
        return m_list.back();
    }
    const reference<node>& entry(std::size_t index) const { return m_list.at(index); }
    void drop_list() { m_list.clear(); }

    const std::string m_name;

private:
    death_log& m_log;
    reference<node> m_up { nullptr, this };
    std::vector<reference<node>> m_list;
};

class derived_node : public node {
public:
    using node::node;
};

std::size_t count_of(const base* object, const base* referrer)
{
    std::size_t n = 0;
    for (const base* r : object->referrers())
        n += r == referrer;
    return n;
}

TEST(ObjectGraph, EmptyHandlesChangeNothing)
{
    reference<node> empty;
    EXPECT_FALSE(empty);
    empty._release();
    empty.reset();
    reference<node> copy(empty);
    empty = copy;
    EXPECT_FALSE(copy);
    EXPECT_EQ(empty.referrer(), nullptr);
}

TEST(ObjectGraph, EveryHandleCountsAndTheLastReleaseDeletes)
{
    death_log log;
    auto* object = new node("a", log);
    reference<node> first(object);
    {
        reference<node> second(object); // same (null) referrer: counts twice
        EXPECT_EQ(count_of(object, nullptr), 2u);
        reference<node> copy(second);
        EXPECT_EQ(count_of(object, nullptr), 3u);
    }
    EXPECT_TRUE(log.order.empty());
    EXPECT_EQ(object->referrers().size(), 1u);
    first._release();
    EXPECT_EQ(log.count["a"], 1);
    EXPECT_FALSE(first) << "a release that deletes empties the handle";
}

TEST(ObjectGraph, ReleaseThatDoesNotDeleteKeepsThePointerUntilCleared)
{
    death_log log;
    auto* object = new node("a", log);
    reference<node> keeper(object);
    reference<node> other(object);
    other._release();
    EXPECT_EQ(other.get(), object) << "still holds the pointer, no longer counts";
    EXPECT_EQ(object->referrers().size(), 1u);
    other.reset();
    EXPECT_FALSE(other);
    EXPECT_EQ(object->referrers().size(), 1u) << "reset after a release counts nothing twice";
    EXPECT_TRUE(log.order.empty());
}

TEST(ObjectGraph, CopyOfAListEntryCountsForTheListOwner)
{
    death_log log;
    reference<node> root(new node("system", log));
    auto* bus = new node("bus", log);
    root->list(bus);
    {
        reference<node> found(root->entry(0)); // a find() result
        EXPECT_EQ(found.referrer(), root.get());
        EXPECT_EQ(count_of(bus, root.get()), 2u);
    }
    EXPECT_EQ(count_of(bus, root.get()), 1u) << "the list entry still counts";
    EXPECT_TRUE(log.order.empty());
}

TEST(ObjectGraph, AssignmentCountsWithTheHandlesOwnReferrer)
{
    death_log log;
    reference<node> root(new node("system", log));
    auto* a = new node("a", log);
    auto* b = new node("b", log);
    reference<node>& entry = root->list(a);
    reference<node> outside(b);
    entry = outside; // a loses its only referrer
    EXPECT_EQ(log.count["a"], 1);
    EXPECT_EQ(entry.get(), b);
    EXPECT_EQ(entry.referrer(), root.get()) << "keeps its own referrer";
    EXPECT_EQ(count_of(b, root.get()), 1u);
    EXPECT_EQ(count_of(b, nullptr), 1u);

    outside = reference<node>(); // b now lives through the list entry only
    EXPECT_EQ(log.count["b"], 0);
    root.reset();
    EXPECT_EQ(log.count["b"], 1);
    EXPECT_EQ(log.count["system"], 1);
}

TEST(ObjectGraph, AssigningAHandleItsOwnTargetKeepsIt)
{
    death_log log;
    reference<node> only(new node("a", log));
    node* object = only.get();
    reference<node>& same = only;
    only = same;
    only = object; // a plain pointer to the same target
    reference<node> copy(only);
    only = copy;
    copy.reset();
    EXPECT_EQ(only.get(), object);
    EXPECT_EQ(object->referrers().size(), 1u);
    EXPECT_TRUE(log.order.empty());
}

TEST(ObjectGraph, HandleOnABaseClassFromADerivedHandle)
{
    death_log log;
    reference<derived_node> derived(new derived_node("d", log));
    reference<node> as_base(derived);
    reference<node> assigned;
    assigned = derived;
    EXPECT_EQ(as_base.get(), derived.get());
    derived.reset();
    as_base.reset();
    EXPECT_TRUE(log.order.empty());
    assigned.reset();
    EXPECT_EQ(log.count["d"], 1);
}

// system lists bus B, B's up-link is the system; B lists device D, D's up-link is B.
struct model {
    death_log log;
    node* system = new node("system", log);
    node* bus = new node("bus", log);
    node* device = new node("device", log);
    reference<node> root { system };

    model()
    {
        system->list(bus);
        bus->hold(system);
        bus->list(device);
        device->hold(bus);
    }
};

TEST(ObjectGraph, ACycleDiesWholeWhenItsRootGoes)
{
    model m;
    m.root.reset();
    EXPECT_EQ(m.log.order, (std::vector<std::string> { "system", "bus", "device" }));
    for (const auto& [name, count] : m.log.count)
        EXPECT_EQ(count, 1) << name;
}

TEST(ObjectGraph, AListenerRootKeepsTheCycleAliveAndItsReleaseEndsIt)
{
    model m;
    reference<node> listener(m.bus);
    m.root.reset();
    EXPECT_TRUE(m.log.order.empty()) << "the listener's root still reaches the system";
    EXPECT_EQ(m.root.get(), nullptr);
    listener.reset();
    EXPECT_EQ(m.log.order, (std::vector<std::string> { "bus", "device", "system" }));
    for (const auto& [name, count] : m.log.count)
        EXPECT_EQ(count, 1) << name;
}

TEST(ObjectGraph, DroppingADeviceFromItsBusDeletesOnlyTheDevice)
{
    model m;
    m.bus->drop_list();
    EXPECT_EQ(m.log.order, (std::vector<std::string> { "device" }));
    m.root.reset();
    EXPECT_EQ(m.log.order, (std::vector<std::string> { "device", "system", "bus" }));
}

TEST(ObjectGraph, CopiesRacingTheDeletingReleaseNeverTouchAFreedObject)
{
    // The message thread copies a listener's handle while the notification thread releases it
    // (the device went away): a copy either counts a live object or finds the handle empty.
    for (int round = 0; round < 2000; ++round) {
        death_log log;
        reference<node> shared(new node("device", log));
        std::atomic<bool> copying { false };
        std::thread reader([&] {
            for (;;) {
                reference<node> local(shared); // the copy reads `shared` under base_lock
                copying.store(true);
                if (!local)
                    break;
                EXPECT_EQ(local->m_name, "device");
            }
        });
        while (!copying.load()) {
        }
        shared.reset();
        reader.join();
        EXPECT_EQ(log.count["device"], 1);
    }
}

} // namespace
