// Short fingerprints of the wire ids of a conversation's stored messages that are not loaded, so
// that a repeat of one of them is recognised without keeping the ids themselves in memory.
//
// A fingerprint is 32 bits: a match may be false (about one in 4 billion per stored id) and is to be
// confirmed in the database; no match means the id is not among those inserted. Four to eight bytes
// per id in one block of memory.
#pragma once

#include <QStringView>

#include <cstdint>
#include <vector>

class WireFingerprints {
public:
    void insert(QStringView wireId);
    // Adds every fingerprint of `other` (a set built elsewhere, e.g. from the database's ids).
    void merge(const WireFingerprints& other);
    bool mayContain(QStringView wireId) const;
    int size() const { return m_count; }
    bool isEmpty() const { return m_count == 0; }

private:
    static std::uint32_t fingerprintOf(QStringView wireId);
    // The slot where the probe for `fingerprint` stops: the one holding it, or the first empty one.
    std::size_t slotFor(std::uint32_t fingerprint) const;
    void grow();
    void insertFingerprint(std::uint32_t fingerprint);

    std::vector<std::uint32_t> m_slots; // open addressing, a power of two long; 0 marks an empty slot
    int m_count = 0;
};
