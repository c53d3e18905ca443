// Error texts about files: which file (its last path segments, enough to tell it from its neighbours
// without spelling out the user's folders) and the reason the system gave.
#pragma once

#include <QString>

// "Quorvel/quorvel_messages.db" for ".../Quorvel/quorvel_messages.db".
QString fileLabel(const QString& path);

// The system's text for an errno value ("No space left on device").
QString systemReason(int error);
