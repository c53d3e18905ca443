// Group metadata as it is signed: the canonical JSON form (keys sorted by UTF-16 code units, no white
// space, minimal string escapes) and Ed25519 signing and verification over its UTF-8 bytes. Pure: no
// state, no I/O, and nothing here throws on what a peer sent.
#pragma once

#include "core/json.h"

#include <QByteArray>
#include <QString>

#include <optional>

class QuorvelIdentity;

namespace groupmeta {

// A group lists at most this many members, the user included, whether made here or adopted.
inline constexpr int kMaxMembers = 32;
// The largest epoch accepted from a peer: far beyond any real number of changes, and small enough that
// "epoch + 1" can never overflow. Larger values, negative ones and non-integers are refused.
inline constexpr qint64 kMaxEpoch = qint64(1) << 40;

// The canonical form of any JSON value, as UTF-8 bytes. Numbers are decimal: integers and whole
// floating-point values in plain digits (never "1e+21"), other values as json::numberText writes them.
QByteArray canonicalJson(const Json& value);

// Standard base64 (padded) of the signature of meta's canonical form; none when signing failed.
std::optional<QString> sign(const QuorvelIdentity& identity, const Json& meta);

enum class Verdict { ok, bad, malformed };
// Checks a base64 signature with a base64 Ed25519 public key. Bad base64 or a wrong length of either is
// "malformed"; a signature that does not hold is "bad".
Verdict verify(const QString& keyB64, const Json& meta, const QString& sigB64);

// The epoch of a group wrapper "e": none for anything but an integer in 0..kMaxEpoch (a missing "e"
// is 0; the caller passes null for that).
std::optional<qint64> epochFrom(const Json& value);

} // namespace groupmeta
