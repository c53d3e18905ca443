// The plaintext inside every pairwise session envelope: one JSON object whose keys say what the
// message is. This file fixes its keys, their types and the order writers put them in (key order is
// part of the format), the control operations under "ctl", the self-sync wrapper "ss", the franking
// keys, and the order in which a receiver looks at the keys. It is pure: no state, no I/O, no logging,
// and decoding never throws on what a peer sent.
//
// Sending:
//     payload::TextMessage m{.mid = wire, .text = text, .handle = handle, .ttl = timer};
//     QByteArray plain = PayloadCodec::bytes(PayloadCodec::encode(m));
//     QByteArray copy = PayloadCodec::bytes(PayloadCodec::selfSync(peer, PayloadCodec::selfSyncCopy(m)));
//     PayloadCodec::bytes(PayloadCodec::encode(payload::control::Edit{wire, newText}));   // {"ctl": {...}}
//     PayloadCodec::stamp(plain, key32);   // adds "v" and "fr" just before sealing
//
// Receiving:
//     auto in = PayloadCodec::decode(plaintext);    // none: not JSON, or a key of the wrong type: drop
//     if (in->futureVersion()) log(...);            // "v" above 1 is logged and processed anyway
//     learnHandle(in->handle);                      // before the dispatch, for every payload
//     switch (PayloadCodec::route(*in, senderBlocksMessages)) {
//     case payload::Route::Control:
//         if (auto c = PayloadCodec::decodeControl(*in->ctl))   // none: the control is ignored
//             std::visit(..., *c);
//         break;
//     case payload::Route::Location:
//         if (auto loc = PayloadCodec::decodeLocation(*in->loc)) ...   // none: nothing happens
//         break;
//     ...
//     }
#pragma once

#include "core/json.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>
#include <variant>

namespace payload {

inline constexpr qint64 kVersion = 1; // "v" stamped at sealing

// Disappearing timers ("ttl" of a message, "sec" of the "disappear" control) are whole seconds in
// 0..kMaxTimerSeconds (365 days). Larger values from a peer are cut to that, negative ones to 0 (off),
// so that now + timer × 1000 can never overflow the millisecond arithmetic of expiry times.
inline constexpr qint64 kMaxTimerSeconds = 365LL * 24 * 60 * 60;

// A timer cut to 0..kMaxTimerSeconds.
qint64 clampTimer(qint64 seconds);
// The expiry of a message that starts its timer at `nowMs`: 0 (never) for a timer below 1 s, else
// nowMs + timer × 1000 with the timer cut to kMaxTimerSeconds, the sum held at the largest time
// rather than running over into the past.
qint64 expiryMs(qint64 nowMs, qint64 seconds);

// A story reaction's emoji is 1 to 8 UTF-16 units.
inline constexpr int kMaxStoryEmojiUnits = 8;

// "grp": {"id", "e"}: the group a group payload belongs to and the sender's epoch of it.
struct GroupAddress {
    QString id{};
    qint64 epoch = 0;
};

// ---- Payloads as they are written --------------------------------------------------------------
// Every writer leaves out what it does not have: no "vo" unless true, no "ttl" unless above 0, no
// "h" (nor an empty one) or "reply" when none. `grp` set makes it a group payload ({"grp", ...the
// kind's keys}). Timers are cut to 0..kMaxTimerSeconds on the way out too.

// {"grp"?, "mid", "text", "vo"?, "reply"?, "h"?, "ttl"?}. An outbox resend passes ttl 0.
struct TextMessage {
    QString mid{};
    QString text{};
    bool viewOnce = false;
    std::optional<QString> reply{};
    std::optional<QString> handle{};
    qint64 ttl = 0;
    std::optional<GroupAddress> grp{};
};

struct Location {
    double lat = 0; // degrees, full precision
    double lon = 0;
};

// {"grp"?, "mid", "h"?, "ttl"?, "loc": {"lat", "lon"}}
struct LocationMessage {
    QString mid{};
    std::optional<QString> handle{};
    qint64 ttl = 0;
    Location loc{};
    std::optional<GroupAddress> grp{};
};

// "pay": {"vpa", "am", "note"}: the requester's payment address, the amount with two decimals, the note.
struct PayRequest {
    QString vpa{};
    QString amount{};
    QString note{};
};

// {"mid", "h"?, "pay": {...}}
struct PayMessage {
    QString mid{};
    std::optional<QString> handle{};
    PayRequest pay{};
};

// {"grp"?, "mid", "h"?, "media": descriptor}; the descriptor's own keys belong to the media code.
struct MediaMessage {
    QString mid{};
    std::optional<QString> handle{};
    Json media{};
    std::optional<GroupAddress> grp{};
};

// {"h"?, "profile": P}; P is {"remove": true} or the picture's blob descriptor.
struct ProfileMessage {
    Json profile{};
    std::optional<QString> handle{};
};

// {"story": the story object}
struct StoryMessage {
    Json story{};
};

// ---- Control operations ("ctl": {"op", ...fields}) ----------------------------------------------
// Fields are written in the order listed. "target" is always the wire id of the message or story.
namespace control {

struct Protect { // {"op": "protect", "on"}
    bool on = false;
};
struct Screenshot { // {"op": "sshot"}
};
struct Disappear { // {"op": "disappear", "sec"}; 0 = off
    qint64 sec = 0;
};
struct StoryView { // {"op": "story_view", "target"}
    QString target{};
};
struct StoryReact { // {"op": "story_react", "target", "emoji"}
    QString target{};
    QString emoji{};
};
struct DeviceList { // {"op": "devlist", "devices", "sdev"?, "spk"?}
    QList<Json> devices{}; // device records {"id", "pub", "primary", "spk"?}
    std::optional<QString> sdev{};
    std::optional<QString> spk{};
};
struct Rekey { // {"op": "rekey", "dev", "sdev"?}
    QString dev{};
    std::optional<QString> sdev{};
};
struct RekeyPing { // {"op": "rekey_ping"}
};
struct Unsend { // {"op": "unsend", "target"}
    QString target{};
};
struct React { // {"op": "react", "target", "emoji"}; none is written as null and removes the reaction
    QString target{};
    std::optional<QString> emoji{};
};
struct Edit { // {"op": "edit", "target", "text"}
    QString target{};
    QString text{};
};
struct PayDone { // {"op": "pay_done", "target"}
    QString target{};
};
struct Typing { // {"op": "typing", "on": true}; groups only
    bool on = true;
};
struct GroupRead { // {"op": "grp_read", "targets"}; groups only
    QStringList targets{};
};
struct PollVote { // {"op": "poll_vote", "target", "opt"}; -1 withdraws the vote; groups only
    QString target{};
    qint64 opt = -1;
};
// Call signalling: the whole control object, "op" included, as the call engine reads and writes it.
// On decoding, the three fields the receiver checks before handing it on are read out as well.
struct Call { // {"op": "call", "kind", "callId", ...}
    Json fields{};
    std::optional<QString> kind{}; // decoded only
    std::optional<QString> callId{}; // decoded only
    bool video = false; // decoded only: "video" is true
};
struct GroupCall { // {"op": "gcall", ...}; always inside a group payload
    Json fields{};
};
// An operation this build does not know: kept so that the receiver can log its name.
struct Other {
    QString op{};
    std::optional<QString> target{};
    Json fields{};
};

} // namespace control

using Control = std::variant<control::Protect, control::Screenshot, control::Disappear, control::StoryView,
    control::StoryReact, control::DeviceList, control::Rekey, control::RekeyPing, control::Unsend,
    control::React, control::Edit, control::PayDone, control::Typing, control::GroupRead, control::PollVote,
    control::Call, control::GroupCall, control::Other>;

// A control payload: {"grp"?, "ctl", "h"?}. Story controls carry the handle; 1:1 and group controls
// carry none.
struct ControlMessage {
    Control ctl{};
    std::optional<GroupAddress> grp{};
    std::optional<QString> handle{};
};

// ---- Payloads as they are read -------------------------------------------------------------------

// "fr": {"k", "t"} when both are texts.
struct Franking {
    QString key{}; // standard base64
    QString tag{}; // standard base64
};

// One decoded plaintext with every top-level key type-checked. Absent (or null) keys are none.
struct Incoming {
    Json object = Json::object(); // the whole payload; empty when the plaintext was JSON but not an object
    QByteArray raw{}; // the plaintext as it arrived, for the franking check
    bool rawIsObject = false; // `raw` was read as the JSON object `object`
    QString body{}; // "text", else the empty text; for JSON that is not an object, its text form
    std::optional<qint64> version; // "v" when it is an integer
    std::optional<Franking> franking{};
    std::optional<QString> text{}, mid{}, reply{}, sig{}, handle{}; // "h" is `handle`
    qint64 ttl = 0; // "ttl", cut to 0..kMaxTimerSeconds
    bool viewOnce = false; // "vo" is true
    std::optional<Json> ctl{}, media{}, profile{}, loc{}, pay{}, story{}, ss{}, grp{}, grpMeta{},
        poll{}; // objects

    bool futureVersion() const { return version && *version > kVersion; }
};

// Where a receiver hands a payload, first match wins (see PayloadCodec::route).
enum class Route {
    SelfSync, // "ss" from the own account
    Group, // "grp": the whole payload goes to group handling
    Control, // "ctl": a 1:1 control
    BlockedProfile, // sender blocked for messages, payload has "profile": apply only that
    BlockedDrop, // sender blocked for messages: dropped
    Story,
    Profile,
    Location,
    Pay,
    Media,
    Text, // everything else: a text message with `body`
};

// The self-sync wrapper as read: {"ss": {"to", ...copy}}. A group copy ("grp" an object) goes whole to
// group handling; a 1:1 copy needs "to" and reads "mid", "text", "reply" and "vo".
struct SelfSyncCopy {
    Json object{}; // the "ss" object
    std::optional<Json> grp{};
    QString to{};
    std::optional<QString> mid{}, text{}, reply{};
    bool viewOnce = false;
};

} // namespace payload

class PayloadCodec {
public:
    // ---- Writing ----
    static Json encode(const payload::TextMessage& message);
    static Json encode(const payload::LocationMessage& message);
    static Json encode(const payload::PayMessage& message);
    static Json encode(const payload::MediaMessage& message);
    static Json encode(const payload::ProfileMessage& message);
    static Json encode(const payload::StoryMessage& message);
    static Json encode(const payload::ControlMessage& message);
    static Json encode(const payload::Control& control)
    {
        return encode(payload::ControlMessage{.ctl = control});
    }
    // The control object alone, {"op", ...fields}.
    static Json controlObject(const payload::Control& control);
    static Json groupAddress(const payload::GroupAddress& grp); // {"id", "e"}

    // The copy of a sent text for the user's other devices: {"mid", "text", "vo"?, "reply"?, "ttl"?};
    // a group copy is {"grp", "mid", "text", "vo"?, "reply"?}. "h" is never copied.
    static Json selfSyncCopy(const payload::TextMessage& message);
    // {"ss": {"to", then every key of `copy` in its order}}; `to` is the peer, or empty for a group.
    static Json selfSync(const QString& to, const Json& copy);

    // Compact UTF-8 JSON, keys in their order. Texts come from QString, so the output is always UTF-8.
    static QByteArray bytes(const Json& payload);

    // Franking at sealing: when `plaintext` is a JSON object without "v", appends "v" = 1 and
    // "fr" = {"k": base64 of `key`, "t": base64 of HMAC-SHA256(key, plaintext as handed in)}. The two
    // members are written in after the last one already there, leaving every byte before them as it
    // was handed in, so that a receiver can check the tag over the bytes it gets. Anything else, and
    // any failure, returns `plaintext` unchanged.
    static QByteArray stamp(const QByteArray& plaintext, QByteArrayView key);
    // The franking check at the receiver: none when the payload has no usable "fr"; else whether the
    // tag matches the payload without "v" and "fr": the received bytes with those two members cut
    // out (any writer's number forms, escapes and spacing kept as sent), or, failing that, the payload
    // re-encoded without them.
    static std::optional<bool> verifyFranking(const payload::Incoming& incoming);
    // The received bytes of a JSON object with the top-level members named in `keys` cut out, each
    // with the separator before it (after it, for the first member); none when `bytes` is not a JSON
    // object. Every other byte is kept.
    static std::optional<QByteArray> withoutMembers(
        QByteArrayView bytes, std::initializer_list<const char*> keys);
    // The same for bytes already read as a JSON object.
    static std::optional<QByteArray> withoutMembersOfObject(
        QByteArrayView bytes, std::initializer_list<const char*> keys);

    // Plain text forms that travel or are stored with these payloads.
    // The amount of a payment request with exactly two decimals: the amount's shortest decimal form
    // (the digits it reads back from) rounded half away from zero, so 0.125 is "0.13", 2.675 is "2.68"
    // and 1.005 is "1.01"; a result of zero has no sign. Not finite: the empty text.
    static QString amountText(double amount);
    static QString locationText(double lat, double lon); // six decimals each, joined by ","
    // The place a stored location text names, or none when it is not two numbers joined by ",".
    static std::optional<payload::Location> readLocationText(const QString& text);
    // The stored text of a payment request message: {"vpa", "am", "note", "paid"}.
    static QString payStoredText(const payload::PayRequest& pay, bool paid);

    // ---- Reading (none of these throws) ----
    // None when the plaintext is not UTF-8 JSON (or nests too deeply), or when a key the receiver reads
    // has the wrong JSON type ("text", "mid", "reply", "sig", "h" texts; "ttl" an integer; "ctl",
    // "media", "profile", "loc", "pay", "story", "ss", "grp", "grp_meta", "poll" objects). A "ttl" or
    // other timer with a fractional part counts as the wrong type. JSON that is not an object decodes
    // with every key absent and its text form as the body.
    static std::optional<payload::Incoming> decode(QByteArrayView plaintext);

    // The dispatch order: "ss" (from any sender: its handler refuses a copy that is not from the own
    // account); "grp"; "ctl"; a sender blocked for messages (only "profile" survives); "story",
    // "profile", "loc", "pay", "media"; otherwise a text.
    static payload::Route route(const payload::Incoming& incoming, bool senderBlocksMessages);

    // A control object: none when "op" is not a text, a field the operation needs is missing, or a
    // field has the wrong type; the receiver then ignores the control. "sec" is an integer (absent = 0),
    // cut to 0..kMaxTimerSeconds; a story reaction's emoji must be 1 to 8 UTF-16 units.
    static std::optional<payload::Control> decodeControl(const Json& ctl);
    // "loc": both "lat" and "lon" finite numbers, the latitude within ±90 and the longitude within ±180.
    static std::optional<payload::Location> decodeLocation(const Json& loc);
    // "pay": a non-empty text "vpa" and a present "am" (its text form); "note" in its text form or empty.
    static std::optional<payload::PayRequest> decodePay(const Json& pay);
    // "ss": see SelfSyncCopy.
    static std::optional<payload::SelfSyncCopy> decodeSelfSync(const Json& ss);

    // A JSON value as text: a string as itself, null as empty, anything else as compact JSON.
    static QString textForm(const Json& value);
    // A timer in whole seconds: an integer (or a number with no fractional part), cut to
    // 0..kMaxTimerSeconds; none for anything else.
    static std::optional<qint64> timerSeconds(const Json& value);
    // The timer of a media descriptor ("ttl"), by the rule of timerSeconds; 0 when it is absent or
    // anything but a whole number, so the media is kept without a timer.
    static qint64 descriptorTtl(const Json& descriptor);
    // A timer this system wrote itself (the stored map of timers, a backup): any number, its fraction
    // cut toward zero, then cut to 0..kMaxTimerSeconds; none for anything that is not a number.
    static std::optional<qint64> storedTimerSeconds(const Json& value);
};
