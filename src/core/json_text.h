// JSON text written straight, without a tree built first, for the few hot writers whose output must be
// byte for byte what json::dump() puts for the same tree.
#pragma once

#include <QByteArray>
#include <QStringView>

namespace json {

// `text` as a JSON string, appended as dump() writes it: printable ASCII with nothing to escape (ids,
// base64) goes between quotes as it is; anything else through dump() itself.
void appendString(QByteArray& out, QStringView text);

} // namespace json
