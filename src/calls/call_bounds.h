// Bounds on what a peer's call signalling may carry: call ids, offer time stamps, session descriptions
// and the ICE candidates that wait while a call rings.
#pragma once

#include <QString>
#include <QtGlobal>

namespace callbounds {

// Controls with a longer call (or group) id are no call of ours: they are dropped unanswered.
inline constexpr int kMaxCallIdLength = 128;
// An offer dated further ahead than this is refused like a stale one: no clock is that far off.
inline constexpr qint64 kMaxOfferSkewSeconds = 60;
// What the candidates received before the remote description is set may hold, and one candidate's
// length; candidates beyond them are dropped.
inline constexpr int kMaxQueuedCandidates = 128;
inline constexpr qint64 kMaxQueuedCandidateBytes = 64 * 1024;
inline constexpr int kMaxCandidateLength = 1024;
inline constexpr int kMaxCandidateMidLength = 64;
// A call has a few media sections.
inline constexpr qsizetype kMaxSdpLength = 64 * 1024;
inline constexpr int kMaxSdpSections = 16;

// Whether an offer sent at `sentSeconds` (its "ts") is neither older than `maxAgeSeconds` nor further
// ahead than kMaxOfferSkewSeconds at `nowSeconds`; `age` is set to how old it is (negative: ahead).
bool offerTimeAcceptable(double sentSeconds, qint64 nowSeconds, qint64 maxAgeSeconds, double* age = nullptr);

// Whether `sdp` looks like a session description a connection could take: "v=0" first, then "x=..."
// lines with an origin, a session name and one to kMaxSdpSections media sections, within kMaxSdpLength.
bool sdpHasUsableShape(const QString& sdp);

} // namespace callbounds
