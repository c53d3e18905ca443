// The payload's JSON shapes: the writers, the plain text forms stored beside them, and the readers,
// which answer none rather than throw on what a peer sent. Franking is in payload_franking.cpp.
#include "state/vocabulary/payload_codec.h"

#include <algorithm>
#include <cmath>
#include <limits>

using namespace payload;

namespace {

// A wrong JSON type inside a reader: caught at the reader's edge, which then answers none.
struct WrongType : std::exception { };

// Null counts as absent, as it does in text() and object(), so a peer may write either for
// "nothing here".
bool present(const Json& object, const char* key)
{
    const auto it = object.find(key);
    return it != object.end() && !it->is_null();
}

// Absent or null: none. A text: its value. Anything else: WrongType.
std::optional<QString> text(const Json& object, const char* key)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::nullopt;
    if (!it->is_string())
        throw WrongType{};
    return QString::fromStdString(it->get<std::string>());
}

// An empty text passes: only an absent, null or non-text value throws.
QString requiredText(const Json& object, const char* key)
{
    std::optional<QString> value = text(object, key);
    if (!value)
        throw WrongType{};
    return *value;
}

// A text, or none for anything else: for fields the receiver reads only "when it is a text".
std::optional<QString> textIfText(const Json& object, const char* key)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return QString::fromStdString(it->get<std::string>());
}

// The WrongType thrown for a non-object makes decode give up the whole payload, so route never
// sees a payload whose key had the wrong shape.
std::optional<Json> object(const Json& payload, const char* key)
{
    const auto it = payload.find(key);
    if (it == payload.end() || it->is_null())
        return std::nullopt;
    if (!it->is_object())
        throw WrongType{};
    return *it;
}

qint64 integer(const Json& value)
{
    // Unsigned goes first because is_number_integer is true for unsigned values as well. A number
    // above the qint64 range is held at the largest qint64 instead of turning negative:
    // 18446744073709551615 reads as 9223372036854775807.
    if (value.is_number_unsigned()) {
        const auto v = value.get<quint64>();
        return v > quint64(std::numeric_limits<qint64>::max()) ? std::numeric_limits<qint64>::max()
                                                               : qint64(v);
    }
    if (value.is_number_integer())
        return value.get<qint64>();
    throw WrongType{};
}

// Only a JSON true counts. A 1, a "true" or a null reads as false and does not fail the payload.
bool isTrue(const Json& object, const char* key)
{
    const auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

void putHandle(Json& payload, const std::optional<QString>& handle)
{
    if (handle && !handle->isEmpty())
        payload["h"] = *handle;
}

void putTtl(Json& payload, qint64 ttl)
{
    // The test is on the cut value, so a negative timer such as -5 becomes 0 and leaves the key
    // out.
    if (const qint64 t = clampTimer(ttl); t > 0)
        payload["ttl"] = t;
}

Json locationObject(const Location& loc)
{
    Json j = Json::object();
    j["lat"] = loc.lat;
    j["lon"] = loc.lon;
    return j;
}

// {"op": op} in front, then the entries of `fields` other than "op", in their order.
Json opThen(const char* op, const Json& fields)
{
    // "op" is written first and skipped in the loop because the fields of a decoded call are the
    // whole control object, its "op" included. Without the skip, that value would replace the one
    // given here.
    Json j = Json::object();
    j["op"] = op;
    if (fields.is_object())
        for (const auto& [key, value] : fields.items())
            if (key != "op")
                j[key] = value;
    return j;
}

// What a text and its self-sync copy share: {"grp"?, "mid", "text", "vo"?, "reply"?}.
Json textKeys(const TextMessage& message)
{
    // Both writers start from these keys, so a message and its copy keep the same key order. The
    // handle and the timer are left to the callers, which differ on them.
    Json j = Json::object();
    if (message.grp)
        j["grp"] = PayloadCodec::groupAddress(*message.grp);
    j["mid"] = message.mid;
    j["text"] = message.text;
    if (message.viewOnce)
        j["vo"] = true;
    if (message.reply)
        j["reply"] = *message.reply;
    return j;
}

// A whole number of seconds read as a double, cut to 0..kMaxTimerSeconds. Clamped while still a
// double: converting an out-of-range double to an integer is undefined.
qint64 clampWholeSeconds(double seconds)
{
    // A lower bound of -1 is enough, since clampTimer turns it into 0: -1e300 becomes -1, then 0,
    // and 1e300 becomes kMaxTimerSeconds. std::clamp does not catch a NaN, so callers must rule it
    // out first.
    return clampTimer(qint64(std::clamp(seconds, -1.0, double(kMaxTimerSeconds))));
}

} // namespace

namespace payload {

qint64 clampTimer(qint64 seconds)
{
    return std::clamp<qint64>(seconds, 0, kMaxTimerSeconds);
}

qint64 expiryMs(qint64 nowMs, qint64 seconds)
{
    if (seconds < 1)
        return 0;
    // Cutting before multiplying keeps the span at 31,536,000,000 ms or less, so the product
    // cannot overflow.
    const qint64 span = clampTimer(seconds) * 1000;
    // Compared by subtraction because nowMs + span could itself overflow, which is undefined for
    // signed integers.
    return nowMs > std::numeric_limits<qint64>::max() - span ? std::numeric_limits<qint64>::max()
                                                             : nowMs + span;
}

} // namespace payload

// ---- Writing -------------------------------------------------------------------------------------

Json PayloadCodec::groupAddress(const GroupAddress& grp)
{
    Json j = Json::object();
    j["id"] = grp.id;
    j["e"] = grp.epoch;
    return j;
}

// The handle and the timer come after the shared keys. With a 60 second timer and nothing else
// optional, the result is {"mid", "text", "ttl": 60}.
Json PayloadCodec::encode(const TextMessage& message)
{
    Json j = textKeys(message);
    putHandle(j, message.handle);
    putTtl(j, message.ttl);
    return j;
}

// Unlike a text, a location has its handle and timer before the content key. The statement order
// here is the key order on the wire, so moving a line changes the format.
Json PayloadCodec::encode(const LocationMessage& message)
{
    Json j = Json::object();
    if (message.grp)
        j["grp"] = groupAddress(*message.grp);
    j["mid"] = message.mid;
    putHandle(j, message.handle);
    putTtl(j, message.ttl);
    j["loc"] = locationObject(message.loc);
    return j;
}

Json PayloadCodec::encode(const PayMessage& message)
{
    Json j = Json::object();
    j["mid"] = message.mid;
    putHandle(j, message.handle);
    Json pay = Json::object();
    pay["vpa"] = message.pay.vpa;
    pay["am"] = message.pay.amount;
    pay["note"] = message.pay.note;
    j["pay"] = std::move(pay);
    return j;
}

Json PayloadCodec::encode(const MediaMessage& message)
{
    Json j = Json::object();
    if (message.grp)
        j["grp"] = groupAddress(*message.grp);
    j["mid"] = message.mid;
    putHandle(j, message.handle);
    j["media"] = message.media;
    return j;
}

Json PayloadCodec::encode(const ProfileMessage& message)
{
    // The handle goes first here: the profile payload is {"h"?, "profile"}.
    Json j = Json::object();
    putHandle(j, message.handle);
    j["profile"] = message.profile;
    return j;
}

Json PayloadCodec::encode(const StoryMessage& message)
{
    Json j = Json::object();
    j["story"] = message.story;
    return j;
}

// The handle stands beside "ctl", not inside it, where decode reads it for every kind of payload.
Json PayloadCodec::encode(const ControlMessage& message)
{
    Json j = Json::object();
    if (message.grp)
        j["grp"] = groupAddress(*message.grp);
    j["ctl"] = controlObject(message.ctl);
    putHandle(j, message.handle);
    return j;
}

Json PayloadCodec::controlObject(const Control& control)
{
    using namespace payload::control;
    Json j = Json::object();
    // The branch is picked at compile time by the type the variant holds. There is no final else,
    // so a type added to Control without a branch here would still compile and be written as an
    // empty object.
    std::visit(
        [&j](const auto& c) {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, Protect>) {
                j["op"] = "protect";
                j["on"] = c.on;
            } else if constexpr (std::is_same_v<T, Screenshot>) {
                j["op"] = "sshot";
            } else if constexpr (std::is_same_v<T, Disappear>) {
                j["op"] = "disappear";
                // Unlike a message's "ttl", a 0 is written out here, because it is the value that
                // turns the timer off.
                j["sec"] = clampTimer(c.sec);
            } else if constexpr (std::is_same_v<T, StoryView>) {
                j["op"] = "story_view";
                j["target"] = c.target;
            } else if constexpr (std::is_same_v<T, StoryReact>) {
                j["op"] = "story_react";
                j["target"] = c.target;
                j["emoji"] = c.emoji;
            } else if constexpr (std::is_same_v<T, DeviceList>) {
                j["op"] = "devlist";
                Json devices = Json::array();
                for (const Json& record : c.devices)
                    devices.push_back(record);
                j["devices"] = std::move(devices);
                if (c.sdev)
                    j["sdev"] = *c.sdev;
                if (c.spk)
                    j["spk"] = *c.spk;
            } else if constexpr (std::is_same_v<T, Rekey>) {
                j["op"] = "rekey";
                j["dev"] = c.dev;
                if (c.sdev)
                    j["sdev"] = *c.sdev;
            } else if constexpr (std::is_same_v<T, RekeyPing>) {
                j["op"] = "rekey_ping";
            } else if constexpr (std::is_same_v<T, Unsend>) {
                j["op"] = "unsend";
                j["target"] = c.target;
            } else if constexpr (std::is_same_v<T, React>) {
                j["op"] = "react";
                j["target"] = c.target;
                j["emoji"] = c.emoji ? Json(*c.emoji) : Json(nullptr); // null removes: written, not left out
            } else if constexpr (std::is_same_v<T, Edit>) {
                j["op"] = "edit";
                j["target"] = c.target;
                j["text"] = c.text;
            } else if constexpr (std::is_same_v<T, PayDone>) {
                j["op"] = "pay_done";
                j["target"] = c.target;
            } else if constexpr (std::is_same_v<T, Typing>) {
                j["op"] = "typing";
                j["on"] = c.on;
            } else if constexpr (std::is_same_v<T, GroupRead>) {
                j["op"] = "grp_read";
                Json targets = Json::array();
                for (const QString& t : c.targets)
                    targets.push_back(t);
                j["targets"] = std::move(targets);
            } else if constexpr (std::is_same_v<T, PollVote>) {
                j["op"] = "poll_vote";
                j["target"] = c.target;
                j["opt"] = c.opt;
            } else if constexpr (std::is_same_v<T, Call>) {
                // The whole object is replaced by the engine's fields. The kind, callId and video
                // read out on decoding are not written from the struct, so changing them there has
                // no effect on what is sent.
                j = opThen("call", c.fields);
            } else if constexpr (std::is_same_v<T, GroupCall>) {
                j = opThen("gcall", c.fields);
            } else if constexpr (std::is_same_v<T, Other>) {
                j["op"] = c.op;
                if (c.target)
                    j["target"] = *c.target;
                // "target" is skipped only when it was written above. If the decoded one was not a
                // text, c.target is none and the value goes out from the fields as it came.
                if (c.fields.is_object())
                    for (const auto& [key, value] : c.fields.items())
                        if (key != "op" && !(key == "target" && c.target))
                            j[key] = value;
            }
        },
        control);
    return j;
}

Json PayloadCodec::selfSyncCopy(const TextMessage& message)
{
    Json j = textKeys(message);
    if (!message.grp) // a group copy carries no timer
        putTtl(j, message.ttl);
    return j;
}

// "to" is put in front and the copy's own "to", if it has one, is passed over, so the address
// given by the caller stands. An empty one is still written, as for a group.
Json PayloadCodec::selfSync(const QString& to, const Json& copy)
{
    Json inner = Json::object();
    inner["to"] = to;
    if (copy.is_object())
        for (const auto& [key, value] : copy.items())
            if (key != "to")
                inner[key] = value;
    Json j = Json::object();
    j["ss"] = std::move(inner);
    return j;
}

QByteArray PayloadCodec::bytes(const Json& payload)
{
    return json::dump(payload);
}

QString PayloadCodec::amountText(double amount)
{
    if (!std::isfinite(amount))
        return {};
    // The shortest digits of the amount as a decimal (what the user wrote reads back the same), so
    // that rounding sees 2.675 as written, not as the binary value just below it.
    const std::string written = json::numberText(std::fabs(amount), true);
    // For 2.675 the parts are "2" and "675", the digits "267", and the third decimal 5 rounds them
    // up to "268", shown as "2.68".
    std::string whole = written, fraction;
    if (written.find('e') != std::string::npos) {
        whole = "0"; // below 1e-6 (large amounts are whole and written in digits): nothing to round
    } else if (const size_t dot = written.find('.'); dot != std::string::npos) {
        whole = written.substr(0, dot);
        fraction = written.substr(dot + 1);
    }
    // Padded to three decimals at least, so that the two kept digits and the rounding digit can be
    // read: "5" becomes "500", and a whole amount gets "000".
    fraction.resize(std::max<size_t>(fraction.size(), 3), '0');
    std::string digits = whole + fraction.substr(0, 2); // the amount in hundredths
    // The third decimal alone decides, as the digits are exact decimals. They come from the
    // absolute value, so rounding up here is rounding away from zero for negative amounts too.
    if (fraction[2] >= '5') {
        // Carries through trailing nines. For 9.995 the digits "999" turn into "000", i runs out
        // at -1, and a 1 goes in front: "1000", shown as "10.00".
        qsizetype i = qsizetype(digits.size()) - 1;
        for (; i >= 0 && digits[size_t(i)] == '9'; --i)
            digits[size_t(i)] = '0';
        if (i < 0)
            digits.insert(digits.begin(), '1');
        else
            ++digits[size_t(i)];
    }
    // At least three digits stay, so there is one before the point: "005" gives "0.05". For all
    // zeros the search gives npos and the minimum falls back to the size less three.
    const size_t lead = std::min(digits.find_first_not_of('0'), digits.size() - 3);
    digits.erase(0, lead);
    // Decided after rounding, so -0.001 comes out as "0.00" without a sign.
    const bool zero = digits.find_first_not_of('0') == std::string::npos;
    QString out = QString::fromLatin1(digits.substr(0, digits.size() - 2)) + u'.'
        + QString::fromLatin1(digits.substr(digits.size() - 2));
    return amount < 0 && !zero ? u'-' + out : out;
}

QString PayloadCodec::locationText(double lat, double lon)
{
    // QString::number writes a point for the decimals whatever the user's locale, which leaves the
    // comma free to separate the two numbers.
    return QString::number(lat, 'f', 6) + u',' + QString::number(lon, 'f', 6);
}

// The inverse of locationText, with spaces around either number allowed. It checks the form only;
// the ranges of latitude and longitude are checked in decodeLocation.
std::optional<payload::Location> PayloadCodec::readLocationText(const QString& text)
{
    const QStringList parts = text.split(QLatin1Char(','));
    if (parts.size() != 2)
        return std::nullopt;
    bool okLat = false;
    bool okLon = false;
    const double lat = parts[0].trimmed().toDouble(&okLat);
    const double lon = parts[1].trimmed().toDouble(&okLon);
    if (!okLat || !okLon)
        return std::nullopt;
    return payload::Location{lat, lon};
}

QString PayloadCodec::payStoredText(const PayRequest& pay, bool paid)
{
    Json j = Json::object();
    j["vpa"] = pay.vpa;
    j["am"] = pay.amount;
    j["note"] = pay.note;
    j["paid"] = paid;
    return QString::fromUtf8(json::dump(j));
}

// ---- Reading -------------------------------------------------------------------------------------

QString PayloadCodec::textForm(const Json& value)
{
    if (value.is_null())
        return {};
    if (value.is_string())
        return QString::fromStdString(value.get<std::string>());
    // A number thus becomes its digits: an "am" of 250 is read by decodePay as "250", the same as
    // the text "250".
    return QString::fromUtf8(json::dump(value));
}

std::optional<qint64> PayloadCodec::timerSeconds(const Json& value)
{
    if (value.is_number_unsigned() || value.is_number_integer())
        return clampTimer(integer(value));
    if (value.is_number_float()) {
        const double v = value.get<double>();
        // JSON writers may send a whole number as a float, so 30.0 is taken as 30, while 30.5 is
        // refused. The finite check also keeps a NaN from reaching clampWholeSeconds.
        if (!std::isfinite(v) || std::trunc(v) != v)
            return std::nullopt;
        return clampWholeSeconds(v);
    }
    return std::nullopt;
}

qint64 PayloadCodec::descriptorTtl(const Json& descriptor)
{
    if (!descriptor.is_object())
        return 0;
    const auto ttl = descriptor.find("ttl");
    return ttl == descriptor.end() ? 0 : timerSeconds(*ttl).value_or(0);
}

std::optional<qint64> PayloadCodec::storedTimerSeconds(const Json& value)
{
    if (!value.is_number())
        return std::nullopt;
    if (value.is_number_float()) {
        // More lenient than timerSeconds: 30.9 gives 30 instead of none. Only NaN has to be
        // refused, since an infinity is cut to the nearest bound by clampWholeSeconds.
        const double v = std::trunc(value.get<double>());
        if (std::isnan(v))
            return std::nullopt;
        return clampWholeSeconds(v);
    }
    return clampTimer(integer(value));
}

std::optional<Incoming> PayloadCodec::decode(QByteArrayView plaintext)
{
    try {
        std::optional<Json> parsed = json::tryParse(plaintext);
        if (!parsed)
            return std::nullopt;
        Incoming in;
        // A bare JSON value still counts as a message: "hello" gives the body hello. With all keys
        // absent, route sends it on as a text, and rawIsObject stays false.
        if (!parsed->is_object()) {
            in.body = textForm(*parsed);
            return in;
        }
        const Json& p = *parsed;

        // A wrong type in any of these throws WrongType to the catch below, so the whole payload
        // is dropped rather than read in part.
        in.text = text(p, "text");
        in.mid = text(p, "mid");
        in.reply = text(p, "reply");
        in.sig = text(p, "sig");
        in.handle = text(p, "h");
        // A null "ttl" is the same as none and leaves the timer at 0. A present one that is not a
        // whole number drops the payload.
        if (present(p, "ttl")) {
            const std::optional<qint64> ttl = timerSeconds(p.at("ttl"));
            if (!ttl)
                return std::nullopt;
            in.ttl = *ttl;
        }
        in.viewOnce = isTrue(p, "vo");
        in.ctl = object(p, "ctl");
        in.media = object(p, "media");
        in.profile = object(p, "profile");
        in.loc = object(p, "loc");
        in.pay = object(p, "pay");
        in.story = object(p, "story");
        in.ss = object(p, "ss");
        in.grp = object(p, "grp");
        in.grpMeta = object(p, "grp_meta");
        in.poll = object(p, "poll");

        // A "v" of another type is passed over instead of failing the payload, unlike the keys
        // above.
        if (const auto v = p.find("v"); v != p.end() && (v->is_number_integer() || v->is_number_unsigned()))
            in.version = integer(*v);
        // Lenient as well: unless both "k" and "t" are texts, franking stays none and the rest of
        // the payload is still delivered.
        if (const auto fr = p.find("fr"); fr != p.end() && fr->is_object()) {
            const std::optional<QString> k = textIfText(*fr, "k");
            const std::optional<QString> t = textIfText(*fr, "t");
            if (k && t)
                in.franking = Franking{*k, *t};
        }
        in.body = in.text.value_or(QString());
        // p refers to *parsed, so this move must come after the last read through p.
        in.object = std::move(*parsed);
        // A copy, because the view does not own its bytes and Incoming may outlive the caller's
        // buffer.
        in.raw = plaintext.toByteArray();
        in.rawIsObject = true;
        return in;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Only the presence of keys is looked at, and the order of the tests settles a payload with
// several: one with "grp" and "media" goes to Group, one with "story" and "text" to Story.
Route PayloadCodec::route(const Incoming& in, bool senderBlocksMessages)
{
    // A copy of an own send is never read as anything else: from another account it goes where
    // copies are refused (its handler takes one only from the own account's devices).
    if (in.ss)
        return Route::SelfSync;
    if (in.grp)
        return Route::Group;
    if (in.ctl)
        return Route::Control;
    // Placed after "ss", "grp" and "ctl", so a block does not hold those back at this point. A
    // blocked sender's payload with both "text" and "profile" gives BlockedProfile, and its text
    // is not shown.
    if (senderBlocksMessages)
        return in.profile ? Route::BlockedProfile : Route::BlockedDrop;
    if (in.story)
        return Route::Story;
    if (in.profile)
        return Route::Profile;
    if (in.loc)
        return Route::Location;
    if (in.pay)
        return Route::Pay;
    if (in.media)
        return Route::Media;
    return Route::Text;
}

// "op" picks the reader, and each reader either returns a filled control or gives up. A missing
// field throws from requiredText and lands in the same catch as a wrong type, so the caller sees
// none for both.
std::optional<Control> PayloadCodec::decodeControl(const Json& ctl)
{
    using namespace payload::control;
    try {
        if (!ctl.is_object())
            return std::nullopt;
        const std::optional<QString> op = text(ctl, "op");
        if (!op)
            return std::nullopt;

        if (*op == u"protect") {
            bool on = false;
            // An absent "on" means off, but one that is not a boolean refuses the control.
            // "typing" below is looser and takes such a value as false.
            if (present(ctl, "on")) {
                if (!ctl.at("on").is_boolean())
                    return std::nullopt;
                on = ctl.at("on").get<bool>();
            }
            return Protect{on};
        }
        if (*op == u"sshot")
            return Screenshot{};
        if (*op == u"disappear") {
            // An absent or null "sec" turns the timer off; a present one with a wrong type is
            // refused, so a malformed control cannot switch it off.
            if (!present(ctl, "sec"))
                return Disappear{0};
            const std::optional<qint64> sec = timerSeconds(ctl.at("sec"));
            if (!sec)
                return std::nullopt;
            return Disappear{*sec};
        }
        if (*op == u"story_view")
            return StoryView{requiredText(ctl, "target")};
        if (*op == u"story_react") {
            StoryReact react{requiredText(ctl, "target"), requiredText(ctl, "emoji")};
            // size() counts UTF-16 units, not visible characters. Many emoji take two, and joined
            // ones take more, so the limit of 8 may be used up by a single sign.
            if (react.emoji.isEmpty() || react.emoji.size() > kMaxStoryEmojiUnits)
                return std::nullopt;
            return react;
        }
        if (*op == u"devlist") {
            DeviceList list;
            if (present(ctl, "devices")) {
                const Json& devices = ctl.at("devices");
                if (!devices.is_array())
                    return std::nullopt;
                // Records that are not objects are left out one by one, while a "devices" that is
                // not an array refuses the whole control. The list may therefore be empty; the
                // keys inside a record are not checked here.
                for (const Json& record : devices)
                    if (record.is_object())
                        list.devices.append(record);
            }
            list.sdev = textIfText(ctl, "sdev");
            list.spk = textIfText(ctl, "spk");
            return list;
        }
        if (*op == u"rekey")
            return Rekey{requiredText(ctl, "dev"), textIfText(ctl, "sdev")};
        if (*op == u"rekey_ping")
            return RekeyPing{};
        if (*op == u"unsend")
            return Unsend{requiredText(ctl, "target")};
        // text() gives none for an absent or null emoji, which means removing the reaction. An
        // emoji of another type throws and the control is ignored.
        if (*op == u"react")
            return React{requiredText(ctl, "target"), text(ctl, "emoji")};
        if (*op == u"edit")
            return Edit{requiredText(ctl, "target"), requiredText(ctl, "text")};
        if (*op == u"pay_done")
            return PayDone{requiredText(ctl, "target")};
        if (*op == u"typing")
            return Typing{isTrue(ctl, "on")};
        if (*op == u"grp_read") {
            GroupRead read;
            if (present(ctl, "targets")) {
                const Json& targets = ctl.at("targets");
                if (!targets.is_array())
                    return std::nullopt;
                // Entries that are not texts are skipped, so one bad id does not lose the read
                // marks of the others.
                for (const Json& t : targets)
                    if (t.is_string())
                        read.targets.append(QString::fromStdString(t.get<std::string>()));
            }
            return read;
        }
        if (*op == u"poll_vote") {
            const QString target = requiredText(ctl, "target");
            // A missing "opt" is refused rather than left at PollVote's default of -1, which would
            // withdraw the vote. Whether the number names an option of the poll is not checked
            // here.
            if (!present(ctl, "opt"))
                return std::nullopt;
            return PollVote{target, integer(ctl.at("opt"))};
        }
        // The whole control is kept for the call engine. A "kind" or "callId" that is not a text
        // reads as none and does not fail the control, so the receiver has to test both.
        if (*op == u"call")
            return Call{ctl, textIfText(ctl, "kind"), textIfText(ctl, "callId"), isTrue(ctl, "video")};
        if (*op == u"gcall")
            return GroupCall{ctl};
        // Must stay last: reaching it means no name above matched. An unknown operation is a
        // successful decode, which sets it apart from a malformed one.
        return Other{*op, textIfText(ctl, "target"), ctl};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<Location> PayloadCodec::decodeLocation(const Json& loc)
{
    if (!loc.is_object())
        return std::nullopt;
    const auto lat = loc.find("lat");
    const auto lon = loc.find("lon");
    // With both known to be numbers, the get<double> calls below cannot throw, so this reader
    // needs no try block.
    if (lat == loc.end() || lon == loc.end() || !lat->is_number() || !lon->is_number())
        return std::nullopt;
    const Location l{lat->get<double>(), lon->get<double>()};
    // Only a place on earth: the card would refuse anything else, so it is not stored either.
    if (!std::isfinite(l.lat) || !std::isfinite(l.lon) || std::abs(l.lat) > 90 || std::abs(l.lon) > 180)
        return std::nullopt;
    return l;
}

std::optional<PayRequest> PayloadCodec::decodePay(const Json& pay)
{
    try {
        if (!pay.is_object())
            return std::nullopt;
        const std::optional<QString> vpa = textIfText(pay, "vpa");
        // A null "am" counts as missing. The amount is not parsed or checked as a number here, so
        // what is stored is whatever text the peer sent.
        if (!vpa || vpa->isEmpty() || !present(pay, "am"))
            return std::nullopt;
        PayRequest request;
        request.vpa = *vpa;
        request.amount = textForm(pay.at("am"));
        // A null note becomes the empty text through textForm, the same as an absent one.
        if (const auto note = pay.find("note"); note != pay.end())
            request.note = textForm(*note);
        return request;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<SelfSyncCopy> PayloadCodec::decodeSelfSync(const Json& ss)
{
    try {
        if (!ss.is_object())
            return std::nullopt;
        SelfSyncCopy copy;
        copy.object = ss;
        // A group copy returns early with its 1:1 keys unread, so a wrong type in "mid" or "text"
        // does not fail it here, and "to" may be missing. A "grp" that is not an object falls
        // through to the 1:1 reading, which needs "to".
        if (const auto grp = ss.find("grp"); grp != ss.end() && grp->is_object()) {
            copy.grp = *grp;
            copy.to = textIfText(ss, "to").value_or(QString());
            return copy;
        }
        // Only the type is required: an empty "to" passes, so a caller that needs a peer has to
        // test for it.
        copy.to = requiredText(ss, "to");
        copy.mid = text(ss, "mid");
        copy.text = text(ss, "text");
        copy.reply = text(ss, "reply");
        copy.viewOnce = isTrue(ss, "vo");
        return copy;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}
