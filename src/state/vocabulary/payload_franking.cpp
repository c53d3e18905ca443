// Franking: the "v" and "fr" members a sender writes in at sealing and the receiver's check of them.
// These work on the plaintext's bytes as well as its JSON, because the tag covers the bytes as the
// sender handed them in, whatever their number forms, escapes and spacing.
#include "state/vocabulary/payload_codec.h"

#include "core/codec.h"
#include "core/secret.h"
#include "crypto/primitives.h"

using namespace payload;

namespace {

QString frankingTag(QByteArrayView key, QByteArrayView data)
{
    const SecretBytes tag = crypto::hmacSha256(key, data);
    return codec::base64(tag.view());
}

// Where a JSON value that starts at `i` ends; `i` past its last byte. The text is known to parse.
qsizetype skipValue(QByteArrayView text, qsizetype i)
{
    const qsizetype n = text.size();
    if (i >= n)
        return n;
    if (text[i] == '"') {
        for (++i; i < n; ++i) {
            if (text[i] == '\\')
                ++i;
            else if (text[i] == '"')
                return i + 1;
        }
        return n;
    }
    if (text[i] == '{' || text[i] == '[') {
        int depth = 0;
        for (; i < n; ++i) {
            const char c = text[i];
            if (c == '"') {
                i = skipValue(text, i) - 1;
            } else if (c == '{' || c == '[') {
                ++depth;
            } else if (c == '}' || c == ']') {
                if (--depth == 0)
                    return i + 1;
            }
        }
        return n;
    }
    while (i < n && text[i] != ',' && text[i] != '}' && text[i] != ']' && text[i] != ' ' && text[i] != '\t'
        && text[i] != '\r' && text[i] != '\n')
        ++i;
    return i;
}

qsizetype skipSpace(QByteArrayView text, qsizetype i)
{
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n'))
        ++i;
    return i;
}

} // namespace

QByteArray PayloadCodec::stamp(const QByteArray& plaintext, QByteArrayView key)
{
    try {
        std::optional<Json> parsed = json::tryParse(plaintext);
        if (!parsed || !parsed->is_object() || parsed->contains("v"))
            return plaintext;
        const QString tag = frankingTag(key, plaintext);
        Json fr = Json::object();
        fr["k"] = codec::base64(key);
        fr["t"] = tag;
        // Written in right after the last member (before any space ahead of the closing brace): the
        // bytes the tag covers stay exactly as handed in, and cutting the two members out again
        // gives them back.
        qsizetype close = plaintext.lastIndexOf('}');
        if (close < 0)
            return plaintext;
        while (close > 0 && QByteArrayView(" \t\r\n").contains(plaintext[close - 1]))
            --close;
        QByteArray stamped = plaintext.left(close);
        stamped += parsed->empty() ? "\"v\":" : ",\"v\":";
        stamped += QByteArray::number(kVersion);
        stamped += ",\"fr\":";
        stamped += json::dump(fr);
        stamped += plaintext.mid(close);
        return stamped;
    } catch (const std::exception&) {
        return plaintext;
    }
}

std::optional<QByteArray> PayloadCodec::withoutMembers(
    QByteArrayView bytes, std::initializer_list<const char*> keys)
{
    if (!json::tryParse(bytes).value_or(Json()).is_object())
        return std::nullopt;
    return withoutMembersOfObject(bytes, keys);
}

std::optional<QByteArray> PayloadCodec::withoutMembersOfObject(
    QByteArrayView bytes, std::initializer_list<const char*> keys)
{
    struct Member {
        qsizetype keyStart, valueEnd;
        bool cut;
    };
    QList<Member> members;
    qsizetype i = skipSpace(bytes, 0);
    if (i >= bytes.size() || bytes[i] != '{')
        return std::nullopt; // a byte-order mark, say: not the plain form this reads
    ++i;
    for (;;) {
        i = skipSpace(bytes, i);
        if (i >= bytes.size() || bytes[i] != '"')
            break;
        const qsizetype keyStart = i;
        const qsizetype keyEnd = skipValue(bytes, i);
        // The key as text: an escaped "\u0076" names the same member as "v".
        const std::optional<Json> keyText = json::tryParse(bytes.sliced(keyStart, keyEnd - keyStart));
        if (!keyText || !keyText->is_string())
            return std::nullopt;
        const std::string& key = keyText->get_ref<const std::string&>();
        i = skipSpace(bytes, keyEnd);
        if (i >= bytes.size() || bytes[i] != ':')
            return std::nullopt;
        i = skipValue(bytes, skipSpace(bytes, i + 1));
        bool cut = false;
        for (const char* name : keys)
            cut = cut || key == name;
        members.append({keyStart, i, cut});
        i = skipSpace(bytes, i);
        if (i < bytes.size() && bytes[i] == ',')
            ++i;
    }
    if (members.isEmpty())
        return bytes.toByteArray();
    // What comes before the first member, then each kept member: the first one alone, every later
    // one with the separator that came before it; then what follows the last member.
    QByteArray out = bytes.first(members.first().keyStart).toByteArray();
    bool first = true;
    for (qsizetype m = 0; m < members.size(); ++m) {
        if (members[m].cut)
            continue;
        const qsizetype from = first ? members[m].keyStart : members[m - 1].valueEnd;
        out += bytes.sliced(from, members[m].valueEnd - from);
        first = false;
    }
    out += bytes.sliced(members.last().valueEnd);
    return out;
}

std::optional<bool> PayloadCodec::verifyFranking(const Incoming& incoming)
{
    if (!incoming.franking || !incoming.object.is_object())
        return std::nullopt;
    try {
        const std::optional<QByteArray> key = codec::tryFromBase64(incoming.franking->key);
        if (!key)
            return std::nullopt;
        const QByteArray tag = incoming.franking->tag.toUtf8();
        // The bytes as received, so that a writer's own forms (number forms, escapes, spacing) count.
        // The plaintext read as an object once already: it is not read again.
        const std::optional<QByteArray> asSent = incoming.rawIsObject
            ? withoutMembersOfObject(incoming.raw, {"v", "fr"})
            : withoutMembers(incoming.raw, {"v", "fr"});
        if (asSent && constantTimeEquals(frankingTag(*key, *asSent).toUtf8(), tag))
            return true;
        Json rest = incoming.object;
        rest.erase("v");
        rest.erase("fr");
        return constantTimeEquals(frankingTag(*key, json::dump(rest)).toUtf8(), tag);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}
