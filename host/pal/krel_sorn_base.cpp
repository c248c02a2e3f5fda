#include "krel_sorn_base.h"

#include "krel_sorn_pal_osx.h"

#include <algorithm>
#include <cassert>

namespace krel::sorn {

void base::lock() const { base_lock::instance()._lock(); }

void base::unlock() const { base_lock::instance()._unlock(); }

void base::add_referrer(const base* referrer)
{
    base_lock::scoped hold;
    m_referrers.push_back(referrer);
}

bool base::remove_referrer(const base* referrer)
{
    base_lock::scoped hold;
    if (m_deleting)
        return false;
    m_deleting = 1;
    auto entry = std::find(m_referrers.begin(), m_referrers.end(), referrer);
    // Each handle adds its referrer once and removes it once; a missing entry is a bookkeeping
    // error of the caller.
    assert(entry != m_referrers.end());
    if (entry != m_referrers.end())
        m_referrers.erase(entry);
    if (is_orphan())
        return true; // stays deleting: the caller deletes the object next
    m_deleting = 0;
    return false;
}

bool base::is_referred_by(const base* other) const
{
    if (m_reach_walk)
        return false; // already on this walk
    m_reach_walk = 1;
    bool reached = false;
    for (const base* referrer : m_referrers) {
        if (referrer == other || (referrer != nullptr && referrer->is_referred_by(other))) {
            reached = true;
            break;
        }
    }
    m_reach_walk = 0;
    return reached;
}

bool base::is_orphan() const
{
    // An object already on the walk counts as orphaned: a cycle that no root reaches is
    // orphaned as a whole.
    if (m_orphan_walk)
        return true;
    m_orphan_walk = 1;
    bool orphan = true;
    for (auto entry = m_referrers.begin(); orphan && entry != m_referrers.end(); ++entry) {
        const base* referrer = *entry;
        if (referrer == nullptr)
            orphan = false; // a root
        else
            orphan = is_referred_by(referrer) && referrer->is_orphan();
    }
    m_orphan_walk = 0;
    return orphan;
}

std::deque<const base*> base::referrers() const
{
    base_lock::scoped hold;
    return m_referrers;
}

} // namespace krel::sorn
