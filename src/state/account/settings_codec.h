// How the application state reads the values it keeps in the secure store: flags, lists, the JSON sets
// and maps, and their defaults. Pure functions over the stored text (none when the key is absent), so
// that every reading rule is one line of a table.
#pragma once

#include "core/json.h"
#include "models/theme_mode.h"
#include "state/ordered.h"

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <map>
#include <optional>

namespace settings {

using Text = std::optional<QString>;

// "1" is true; anything else, absence included, is false.
bool flagOnlyOne(const Text& stored);
// Anything but "0" is true; absence is true.
bool flagUnlessZero(const Text& stored);
// Absent is true; present, only "1" is true.
bool flagDefaultOn(const Text& stored);
QString flagText(bool on); // "1" or "0"

ThemeMode themeModeFrom(const Text& stored); // "light", "dark", else system
QString themeModeText(ThemeMode mode);

// The language part of a locale text ("pt_BR", "pt-BR" -> "pt"), lower-cased, with deprecated codes
// replaced ("iw" -> "he"); none for an empty text.
std::optional<QString> canonicalLanguageCode(const QString& locale);

// "none" -> empty; another non-empty text -> split at ","; absent or empty -> empty.
QStringList quickActionsFrom(const Text& stored);
QString quickActionsText(const QStringList& actions); // "none" when empty, else joined with ","

// A JSON array of texts; the elements before the first one that is not a text are kept. Anything else
// gives the empty set.
OrderedSet stringSetFrom(const Text& stored);
QString stringSetText(const OrderedSet& set); // JSON array
// A JSON object whose every value is a text; anything else gives the empty map.
OrderedMap<QString> stringMapFrom(const Text& stored);
QString stringMapText(const OrderedMap<QString>& map); // JSON object
// A JSON object; only the entries whose value is a non-zero integer.
OrderedMap<int> blockFlagsFrom(const Text& stored);
// A JSON object; only the entries whose value is a non-empty text. An empty stored text is no map.
OrderedMap<QString> ringtonesFrom(const Text& stored);
// A JSON object of objects; entries whose value is not an object are left out.
OrderedMap<Json> objectMapFrom(const Text& stored);
// A JSON object account id -> array; only the object elements of each array, each copied.
OrderedMap<QList<Json>> peerDevicesFrom(const Text& stored);
// A JSON object account id -> object of texts; inner values that are not texts are left out.
OrderedMap<OrderedMap<QString>> peerDeviceSpkFrom(const Text& stored);
// {account: [device id, ...]}
OrderedMap<OrderedSet> peerDeviceSetsFrom(const Text& stored);
// A non-empty text split at ","; anything else gives the empty set.
OrderedSet commaSetFrom(const Text& stored);
// Decimal milliseconds; anything else is 0.
qint64 millisecondsFrom(const Text& stored);
// A JSON object conversation id -> seconds, truncated to whole seconds and cut to the longest timer;
// anything but an object gives the empty map. An entry that is not a number, or not above 0 seconds,
// is left out alone.
OrderedMap<qint64> disappearingFrom(const Text& stored);
// The cached frontends: a JSON object host -> array; only text elements; hosts left with no address
// are dropped. None when nothing usable remains or the text does not decode.
std::optional<QMap<QString, QStringList>> frontendsFrom(const Text& stored);
QString frontendsText(const std::map<QString, QStringList>& frontends);

} // namespace settings
