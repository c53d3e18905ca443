#include "models/wire_fingerprints.h"

#include <QHash>

namespace {

constexpr std::size_t kFirstSlots = 64;

} // namespace

std::uint32_t WireFingerprints::fingerprintOf(QStringView wireId)
{
    const std::uint64_t hash = qHash(wireId, 0);
    const auto fingerprint = std::uint32_t(hash ^ (hash >> 32));
    return fingerprint == 0 ? 1 : fingerprint;
}

std::size_t WireFingerprints::slotFor(std::uint32_t fingerprint) const
{
    const std::size_t mask = m_slots.size() - 1;
    // The fingerprint is a hash already; multiplying spreads runs of close values.
    std::size_t slot = std::size_t(fingerprint * 0x9E3779B1u) & mask;
    while (m_slots[slot] != 0 && m_slots[slot] != fingerprint)
        slot = (slot + 1) & mask;
    return slot;
}

void WireFingerprints::insert(QStringView wireId)
{
    insertFingerprint(fingerprintOf(wireId));
}

void WireFingerprints::insertFingerprint(std::uint32_t fingerprint)
{
    // Kept at most half full, so that probes stay short.
    if (std::size_t(m_count + 1) * 2 > m_slots.size())
        grow();
    std::uint32_t& slot = m_slots[slotFor(fingerprint)];
    if (slot == 0) {
        slot = fingerprint;
        ++m_count;
    }
}

void WireFingerprints::merge(const WireFingerprints& other)
{
    if (m_count == 0 && &other != this) {
        *this = other;
        return;
    }
    for (const std::uint32_t fingerprint : other.m_slots) {
        if (fingerprint != 0)
            insertFingerprint(fingerprint);
    }
}

bool WireFingerprints::mayContain(QStringView wireId) const
{
    if (m_count == 0)
        return false;
    const std::uint32_t fingerprint = fingerprintOf(wireId);
    return m_slots[slotFor(fingerprint)] == fingerprint;
}

void WireFingerprints::grow()
{
    std::vector<std::uint32_t> old(m_slots.empty() ? kFirstSlots : m_slots.size() * 2, 0);
    old.swap(m_slots);
    for (const std::uint32_t fingerprint : old) {
        if (fingerprint != 0)
            m_slots[slotFor(fingerprint)] = fingerprint;
    }
}
