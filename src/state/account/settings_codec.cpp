/*
 * Turns settings into the texts kept in the store and back. The readers take an optional text and
 * answer with a default or an empty value when it is missing or unreadable, so callers get no
 * error to handle. The JSON readers share one decoding step and then check the outer shape
 * themselves. They differ in what a bad entry costs: most skip it, one stops there, and one gives
 * up the whole map. A change to a written form must keep its reader in step, or settings already
 * stored are lost.
 */
#include "state/account/settings_codec.h"

#include "state/vocabulary/payload_codec.h"

#include <QHash>
#include <QRegularExpression>

#include <climits>
#include <cmath>

namespace settings {

namespace {

// Gives none for missing or empty text without trying to parse it. Each caller tests for none
// before it looks at the outer type, and that order matters because the type test dereferences the
// result.
std::optional<Json> decoded(const Text& stored)
{
    if (!stored || stored->isEmpty())
        return std::nullopt;
    return json::tryParse(stored->toUtf8());
}

QString text(const std::string& value)
{
    return QString::fromStdString(value);
}

QString dumped(const Json& value)
{
    return QString::fromUtf8(json::dump(value));
}

} // namespace

// Off unless the text is exactly "1": missing, empty and "true" are all off.
bool flagOnlyOne(const Text& stored)
{
    return stored && *stored == QLatin1String("1");
}

// On unless the text is exactly "0": missing, empty and "true" are all on.
bool flagUnlessZero(const Text& stored)
{
    return !stored || *stored != QLatin1String("0");
}

// Missing is on, but a text that is present must be "1", so an empty one is off here and on in
// flagUnlessZero.
bool flagDefaultOn(const Text& stored)
{
    return !stored || *stored == QLatin1String("1");
}

QString flagText(bool on)
{
    return on ? QStringLiteral("1") : QStringLiteral("0");
}

ThemeMode themeModeFrom(const Text& stored)
{
    if (stored && *stored == QLatin1String("light"))
        return ThemeMode::light;
    if (stored && *stored == QLatin1String("dark"))
        return ThemeMode::dark;
    // The match is exact, so "Dark" ends up here along with missing and unknown texts.
    return ThemeMode::system;
}

QString themeModeText(ThemeMode mode)
{
    switch (mode) {
    case ThemeMode::light:
        return QStringLiteral("light");
    case ThemeMode::dark:
        return QStringLiteral("dark");
    case ThemeMode::system:
        break;
    }
    return QStringLiteral("system");
}

// Reduces a locale to its lower-case language part and renews withdrawn codes: " IW-il " is
// trimmed, cut to "IW", lowered to "iw" and answered as "he".
std::optional<QString> canonicalLanguageCode(const QString& locale)
{
    QString code = locale.trimmed();
    const qsizetype cut = code.indexOf(QRegularExpression(QStringLiteral("[-_]")));
    // A separator at position 0 counts too: "-US" is cut to nothing and gives none below.
    if (cut >= 0)
        code.truncate(cut);
    code = code.toLower();
    if (code.isEmpty())
        return std::nullopt;
    // ISO 639 codes withdrawn in favour of newer ones.
    static const QHash<QString, QString> deprecated = {
        {QStringLiteral("in"), QStringLiteral("id")},
        {QStringLiteral("iw"), QStringLiteral("he")},
        {QStringLiteral("ji"), QStringLiteral("yi")},
        {QStringLiteral("jw"), QStringLiteral("jv")},
        {QStringLiteral("mo"), QStringLiteral("ro")},
    };
    // The second argument is the fallback, so a code outside the table comes back unchanged;
    // nothing checks that it names a real language.
    return deprecated.value(code, code);
}

QStringList quickActionsFrom(const Text& stored)
{
    if (!stored || stored->isEmpty() || *stored == QLatin1String("none"))
        return {};
    // Empty pieces are kept: "a,,b" gives three items, the middle one empty.
    return stored->split(QLatin1Char(','));
}

QString quickActionsText(const QStringList& actions)
{
    // Commas are not escaped, so an action must not contain one. A list holding only "none" would
    // read back as empty.
    return actions.isEmpty() ? QStringLiteral("none") : actions.join(QLatin1Char(','));
}

OrderedSet stringSetFrom(const Text& stored)
{
    OrderedSet out;
    const auto value = decoded(stored);
    if (!value || !value->is_array())
        return out;
    for (const Json& element : *value) {
        // The first element that is not a text ends the reading, and what came before is kept:
        // ["a", 1, "b"] gives only a.
        if (!element.is_string())
            break;
        out.insert(text(element.get<std::string>()));
    }
    return out;
}

QString stringSetText(const OrderedSet& set)
{
    Json array = Json::array();
    for (const QString& value : set.values())
        array.push_back(value.toStdString());
    return dumped(array);
}

OrderedMap<QString> stringMapFrom(const Text& stored)
{
    OrderedMap<QString> out;
    const auto value = decoded(stored);
    if (!value || !value->is_object())
        return out;
    for (const auto& [key, element] : value->items()) {
        // One value that is not a text empties the whole answer, including entries already
        // inserted.
        if (!element.is_string())
            return {};
        out.insert(text(key), text(element.get<std::string>()));
    }
    return out;
}

QString stringMapText(const OrderedMap<QString>& map)
{
    Json object = Json::object();
    for (const auto& [key, value] : map)
        object[key.toStdString()] = value.toStdString();
    return dumped(object);
}

OrderedMap<int> blockFlagsFrom(const Text& stored)
{
    OrderedMap<int> out;
    const auto value = decoded(stored);
    if (!value || !value->is_object())
        return out;
    for (const auto& [key, element] : value->items()) {
        if (!element.is_number_integer())
            continue;
        const qint64 flags = element.get<qint64>();
        // The number is read wide and checked before it is narrowed, so 4294967297 is dropped
        // instead of turning into 1. Zero is left out as well: a key without flags has no entry.
        if (flags != 0 && flags >= INT_MIN && flags <= INT_MAX)
            out.insert(text(key), int(flags));
    }
    return out;
}

OrderedMap<QString> ringtonesFrom(const Text& stored)
{
    OrderedMap<QString> out;
    const auto value = decoded(stored);
    if (!value || !value->is_object())
        return out;
    for (const auto& [key, element] : value->items()) {
        // An empty text is skipped like a wrong type, so an entry in the map always holds a
        // non-empty value.
        if (element.is_string() && !element.get<std::string>().empty())
            out.insert(text(key), text(element.get<std::string>()));
    }
    return out;
}

OrderedMap<Json> objectMapFrom(const Text& stored)
{
    OrderedMap<Json> out;
    const auto value = decoded(stored);
    if (!value || !value->is_object())
        return out;
    for (const auto& [key, element] : value->items()) {
        // Only the outer type is checked; the fields inside each object are still unchecked when
        // the caller gets them.
        if (element.is_object())
            out.insert(text(key), element);
    }
    return out;
}

OrderedMap<QList<Json>> peerDevicesFrom(const Text& stored)
{
    OrderedMap<QList<Json>> out;
    const auto value = decoded(stored);
    if (!value || !value->is_object())
        return out;
    for (const auto& [key, element] : value->items()) {
        if (!element.is_array())
            continue;
        QList<Json> devices;
        for (const Json& device : element) {
            if (device.is_object())
                devices.append(device);
        }
        // The key is kept even when no device passed: {"a": [5]} gives a with an empty list.
        out.insert(text(key), devices);
    }
    return out;
}

OrderedMap<OrderedMap<QString>> peerDeviceSpkFrom(const Text& stored)
{
    OrderedMap<OrderedMap<QString>> out;
    const auto value = decoded(stored);
    if (!value || !value->is_object())
        return out;
    for (const auto& [account, inner] : value->items()) {
        if (!inner.is_object())
            continue;
        OrderedMap<QString> keys;
        for (const auto& [device, spk] : inner.items()) {
            if (spk.is_string())
                keys.insert(text(device), text(spk.get<std::string>()));
        }
        // An account whose inner values were all skipped stays, with an empty map.
        out.insert(text(account), keys);
    }
    return out;
}

OrderedMap<OrderedSet> peerDeviceSetsFrom(const Text& stored)
{
    OrderedMap<OrderedSet> out;
    const auto value = decoded(stored);
    if (!value || !value->is_object())
        return out;
    for (const auto& [account, inner] : value->items()) {
        if (!inner.is_array())
            continue;
        OrderedSet devices;
        for (const Json& device : inner) {
            if (device.is_string())
                devices.insert(text(device.get<std::string>()));
        }
        // Here an account left without devices is dropped, unlike in the two readers above.
        if (!devices.isEmpty())
            out.insert(text(account), devices);
    }
    return out;
}

OrderedSet commaSetFrom(const Text& stored)
{
    OrderedSet out;
    if (!stored || stored->isEmpty())
        return out;
    // Pieces are taken as they are, neither trimmed nor filtered: "a,,b" also inserts an empty
    // text, and "none" has no special meaning here.
    for (const QString& value : stored->split(QLatin1Char(',')))
        out.insert(value);
    return out;
}

qint64 millisecondsFrom(const Text& stored)
{
    if (!stored)
        return 0;
    bool ok = false;
    // The whole trimmed text must be a number that fits: " 1500 " gives 1500, while "12ms" or an
    // overflow gives 0, the same as a missing value. Negative numbers pass.
    const qint64 value = stored->trimmed().toLongLong(&ok);
    return ok ? value : 0;
}

OrderedMap<qint64> disappearingFrom(const Text& stored)
{
    OrderedMap<qint64> out;
    const auto value = decoded(stored);
    if (!value || !value->is_object())
        return out;
    // An entry that cannot be read costs only itself: the other chats keep their timers.
    for (const auto& [key, element] : value->items()) {
        const std::optional<qint64> seconds = PayloadCodec::storedTimerSeconds(element);
        // Zero and negative times are left out, so a chat in the map always has a running time
        // above zero.
        if (seconds && *seconds > 0)
            out.insert(text(key), *seconds);
    }
    return out;
}

std::optional<QMap<QString, QStringList>> frontendsFrom(const Text& stored)
{
    const auto value = decoded(stored);
    if (!value || !value->is_object())
        return std::nullopt;
    QMap<QString, QStringList> out;
    for (const auto& [host, element] : value->items()) {
        if (!element.is_array())
            continue;
        QStringList addresses;
        for (const Json& address : element) {
            if (address.is_string())
                addresses.append(text(address.get<std::string>()));
        }
        if (!addresses.isEmpty())
            out.insert(text(host), addresses);
    }
    // Hosts without a usable address were skipped above, so {"h": []} ends here and answers none,
    // just like missing or unreadable text. A map that is returned has at least one host, each
    // with at least one address.
    if (out.isEmpty())
        return std::nullopt;
    return out;
}

// A host with an empty address list is written too, but frontendsFrom leaves it out when reading
// back.
QString frontendsText(const std::map<QString, QStringList>& frontends)
{
    Json object = Json::object();
    for (const auto& [host, addresses] : frontends) {
        Json list = Json::array();
        for (const QString& address : addresses)
            list.push_back(address.toStdString());
        object[host.toStdString()] = list;
    }
    return dumped(object);
}

} // namespace settings
