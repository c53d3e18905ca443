// What the user is told when a call ends because its microphone or camera would not open.
#pragma once

#include <QString>

// The engine logs such an end as this action in the "error" category, with "video" and "err" (the
// capture error: "no camera", "microphone unavailable", ...).
inline constexpr const char* kMediaFailAction = "media_fail";

// The text from the capture error and whether the call was a video call.
QString callMediaFailureText(bool video, const QString& error);
