// What the user is told when a call ends because its microphone or camera would not open.
#pragma once

#include <QString>

// The engine logs such an end as this action in the "error" category, with "video" and "err" (the
// capture error: "no camera", "microphone unavailable", ...).
inline constexpr const char* kMediaFailAction = "media_fail";

// Why, from the capture error and whether a camera was asked for: "no microphone found", "the camera
// could not be opened", ...
QString callMediaFailureReason(bool video, const QString& error);
// The text from the capture error and whether the call was a video call: "Call ended: " and the reason.
QString callMediaFailureText(bool video, const QString& error);
// What the peer is told of a video upgrade this side could not take: "no camera" or "camera
// unavailable" (the capture's own text stays on this device).
QString videoFailureWireReason(const QString& error);
// A video upgrade this side could not take: "Video didn't start: " and the reason.
QString videoUpgradeFailureText(const QString& error);
// A video upgrade the peer could not take: "Video didn't start on their side: " and the reason.
QString peerVideoUpgradeFailureText(const QString& error);
