// Everything the application state takes from its surroundings: folders, the secure-store backend, the
// default relay, time, randomness and the platform services. The desktop build uses `desktop()`;
// tests, the headless client and benchmarks build their own, so that several states can live in one
// process without touching the user's folders or keyring.
#pragma once

#include "core/clock.h"
#include "core/json.h"
#include "core/random.h"
#include "net/relay_channel.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>

class AbuseGuard;
class DesktopTray;
class EventLog;
class NotificationBackend;
class RingPlayer;
class RtcBackend;
class ScreenSecurity;
class SecureStoreBackend;

struct AppEnvironment {
    // The application's private data folder: the database, the sealed-file store and the diagnostics
    // live under it. It also stands for the documents folder of earlier layouts ("quorvel_media").
    QString dataDir;
    // Where exported files (backups, archives, transcripts) are written before they are shared.
    QString tempDir;
    // Makes the secure store's backend; called once per state. Null: the desktop keyring.
    std::function<std::unique_ptr<SecureStoreBackend>()> secureStoreBackend;
    // The relay a fresh install talks to, and the fallback of the relay URL policy at start.
    QString defaultRelayUrl;
    // Wall time and every timer of the state and the objects it makes. Null: the process clock.
    Clock* clock = nullptr;
    // The secure random source of everything the state draws itself. Null: the system source.
    rnd::Source random;
    // The diagnostic log. Null: a log of the state's own under `dataDir`.
    EventLog* eventLog = nullptr;
    // The local-notification service. Null: the one PushService already uses.
    std::shared_ptr<NotificationBackend> notifications;
    // The desktop window and tray (none in headless runs).
    DesktopTray* tray = nullptr;
    // The calls' WebRTC stack. Null: GStreamer, started on the first call.
    std::shared_ptr<RtcBackend> rtcBackend;
    // Makes the 1:1 engine's ring player. Null: Qt Multimedia.
    std::function<std::unique_ptr<RingPlayer>()> ringPlayer;
    // ICE servers the call engines fall back to (null: the engines' public defaults).
    Json fallbackIceServers = Json(nullptr);
    // Whether this state installs the process-wide hooks (PushService, PowSolver, DesktopTray, the
    // message port) and the notification backend. One state per process does; the others of a test
    // run without them.
    bool installProcessHooks = true;
    // The relay channel's heartbeat, reply, join and reconnect durations (on `clock`). None: the
    // channel's own. Tests that jump a fake clock far ahead lengthen the heartbeat so that the jump
    // does not read as a dead socket.
    std::optional<RelayChannelTimings> channelTimings;
    // The interface's text of a key in a language ("fr", "ar" …): the words the state itself shows
    // outside the screens (a notification's "New message", "Photo", "Missed call") come in the user's
    // language through it. Null, or the key itself answered: the English words.
    std::function<QString(const QString& languageCode, const QString& key)> texts;
    // The abusive-text check and the platform's screen-capture protection the state and its screens
    // use. Null: the process's own.
    AbuseGuard* abuseGuard = nullptr;
    ScreenSecurity* screenSecurity = nullptr;

    // The desktop application: AppDataLocation, the system temporary folder, the keyring, the built-in
    // relay, the process clock and event log, the desktop notification service. The host adds its tray.
    static AppEnvironment desktop();
};

// Creates the real stack on its first use, so that a run without calls never starts GStreamer.
std::shared_ptr<RtcBackend> makeLazyGstRtcBackend();
