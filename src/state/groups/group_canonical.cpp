/*
 * Turns a JSON value into one exact byte sequence, signs and checks that sequence, and bounds the
 * epoch and texts read from a peer. write walks the value recursively and appends to a single
 * string, with writeString quoting both keys and string values, and canonicalJson wraps the two.
 * sign and verify both go through canonicalJson, so a change in its output makes existing
 * signatures stop verifying. The functions keep no state between calls and can be called in
 * whatever order the caller likes.
 */
#include "state/groups/group_canonical.h"

#include "core/codec.h"
#include "crypto/primitives.h"
#include "crypto/quorvel_identity.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace groupmeta {

namespace {

constexpr int kSignatureBytes = 64;
constexpr int kPublicKeyBytes = 32;

void writeString(std::string& out, const std::string& text)
{
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (byte < 0x20) {
                out += "\\u00";
                out.push_back(kHex[byte >> 4]);
                out.push_back(kHex[byte & 0xF]);
            } else {
                out.push_back(c); // everything else, multi-byte UTF-8 included, as itself
            }
        }
    }
    out.push_back('"');
}

void write(std::string& out, const Json& value)
{
    if (value.is_object()) {
        // Ordered by UTF-16 code units, as the text is compared on every platform that signs it.
        std::vector<std::pair<std::u16string, Json::const_iterator>> entries;
        entries.reserve(value.size());
        for (auto it = value.begin(); it != value.end(); ++it)
            entries.emplace_back(QString::fromStdString(it.key()).toStdU16String(), it);
        // UTF-16 order is not byte order: U+1F600 starts with the unit D83D and sorts before
        // U+FF5E, though its UTF-8 bytes sort after it.
        std::stable_sort(
            entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        out.push_back('{');
        bool first = true;
        for (const auto& [key, it] : entries) {
            if (!first)
                out.push_back(',');
            first = false;
            writeString(out, it.key());
            out.push_back(':');
            write(out, it.value());
        }
        out.push_back('}');
    } else if (value.is_array()) {
        out.push_back('[');
        bool first = true;
        for (const Json& item : value) {
            if (!first)
                out.push_back(',');
            first = false;
            write(out, item);
        }
        out.push_back(']');
    } else if (value.is_string()) {
        writeString(out, value.get_ref<const std::string&>());
    } else if (value.is_number_float()) {
        // Whole numbers in decimal digits at any size (1e21 as twenty-two digits), others in their
        // shortest form.
        out += json::numberText(value.get<double>(), true);
    } else {
        out += value.dump(); // true, false, null, integers
    }
}

} // namespace

QByteArray canonicalJson(const Json& value)
{
    std::string out;
    write(out, value);
    return QByteArray::fromStdString(out);
}

std::optional<QString> sign(const QuorvelIdentity& identity, const Json& meta)
{
    try {
        const QByteArray signature = identity.sign(canonicalJson(meta));
        if (signature.size() != kSignatureBytes)
            return std::nullopt;
        return codec::base64(signature);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

Verdict verify(const QString& keyB64, const Json& meta, const QString& sigB64)
{
    const std::optional<QByteArray> key = codec::tryFromBase64(keyB64);
    const std::optional<QByteArray> signature = codec::tryFromBase64(sigB64);
    if (!key || !signature || key->size() != kPublicKeyBytes || signature->size() != kSignatureBytes)
        return Verdict::malformed;
    try {
        return crypto::ed25519Verify(*key, canonicalJson(meta), *signature) ? Verdict::ok : Verdict::bad;
    } catch (const std::exception&) {
        // A failure while building the canonical bytes or checking them counts as a signature that
        // does not hold, so no error can pass for ok.
        return Verdict::bad;
    }
}

std::optional<qint64> epochFrom(const Json& value)
{
    if (value.is_null())
        return 0;
    // Tested before the signed case because is_number_integer is true for unsigned values too.
    // Comparing as unsigned keeps 2^63 from turning negative before it is refused.
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        return n <= std::uint64_t(kMaxEpoch) ? std::optional<qint64>(qint64(n)) : std::nullopt;
    }
    if (value.is_number_integer()) {
        const auto n = value.get<std::int64_t>();
        return n >= 0 && n <= kMaxEpoch ? std::optional<qint64>(n) : std::nullopt;
    }
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // 5.0 is taken as 5 and 5.5 is refused. The range has to be checked before the cast, since
        // converting a double that does not fit an integer is undefined.
        if (!std::isfinite(d) || std::floor(d) != d || d < 0 || d > double(kMaxEpoch))
            return std::nullopt;
        return qint64(d);
    }
    return std::nullopt;
}

QString cutText(const QString& text, int limit)
{
    if (text.size() <= limit)
        return text;
    // With a limit of 100 and a high surrogate at index 99, the cut falls at 99 units. A non-empty
    // text needs a limit of at least 1.
    const qsizetype end = text.at(limit - 1).isHighSurrogate() ? limit - 1 : limit;
    return text.left(end);
}

namespace {

bool directionMark(char16_t unit)
{
    return (unit >= 0x202A && unit <= 0x202E) || (unit >= 0x2066 && unit <= 0x2069);
}

} // namespace

QString nameFrom(const QString& raw)
{
    // One pass that stops one unit past the limit: a name of any length costs no more than that.
    QString kept;
    for (const QChar unit : raw) {
        if (unit.category() == QChar::Other_Control || directionMark(unit.unicode())
            || (kept.isEmpty() && unit.isSpace()))
            continue;
        kept.append(unit);
        // The 101st unit has to be kept: it makes cutText see a text over the limit and check
        // whether unit 100 is the first half of a pair. Leading spaces were skipped above and use
        // up none of the limit.
        if (kept.size() > kMaxNameChars)
            break;
    }
    return cutText(kept, kMaxNameChars).trimmed();
}

QString descriptionFrom(const QString& raw)
{
    QString kept = cutText(raw.trimmed(), kMaxDescriptionChars);
    kept.removeIf([](QChar unit) { return directionMark(unit.unicode()); });
    // Removing the marks can bare spaces at either end, hence the second trim.
    return kept.trimmed();
}

} // namespace groupmeta
