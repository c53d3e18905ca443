// Group metadata as it is signed: the canonical JSON form (keys sorted by UTF-16 code units, no white
// space, minimal string escapes) and Ed25519 signing and verification over its UTF-8 bytes, and the
// bounds its texts are read with. Pure: no state, no I/O, and nothing here throws on what a peer sent.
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

// The longest group name and description the dialogs take; a peer's are cut to them when read.
inline constexpr int kMaxNameChars = 100;
inline constexpr int kMaxDescriptionChars = 300;
// The longest pinned message id kept from a peer (wire ids are far shorter).
inline constexpr int kMaxPinIdChars = 128;

// `text` cut to at most `limit` UTF-16 units, never between the halves of a surrogate pair.
QString cutText(const QString& text, int limit);
// A group name as kept: control characters and the marks that embed, override or isolate a direction
// dropped (they would turn the rest of the name around), outer spaces trimmed, cut to kMaxNameChars.
QString nameFrom(const QString& raw);
// A description as kept: trimmed, cut to kMaxDescriptionChars, without those direction marks (its
// lines stay).
QString descriptionFrom(const QString& raw);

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
