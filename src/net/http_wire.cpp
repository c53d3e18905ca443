/*
 * Turns requests into HTTP/1.1 bytes, and bytes from the server back into a head and a body,
 * without touching a socket. The caller appends what arrives to one buffer; `takeResponseHead` and
 * `BodyReader::feed` remove what they consumed from its front and leave an incomplete piece for
 * the next call. A `BodyReader` is built from the parsed head, fed until `done()`, and told
 * through `finishAtClose` when the peer closes first. Bad requests fail as transport errors,
 * answers that are not HTTP as protocol errors.
 */
#include "net/http_wire.h"

#include <QHostAddress>

namespace httpwire {

namespace {

bool isTokenChar(char c)
{
    if (c >= 'a' && c <= 'z')
        return true;
    if (c >= 'A' && c <= 'Z')
        return true;
    if (c >= '0' && c <= '9')
        return true;
    return QByteArrayView("!#$%&'*+-.^_`|~").contains(c);
}

bool isToken(const QByteArray& s)
{
    if (s.isEmpty())
        return false;
    for (char c : s)
        if (!isTokenChar(c))
            return false;
    return true;
}

// Header values must not smuggle line breaks into the request.
bool isSafeValue(const QByteArray& s)
{
    for (char c : s)
        if (c == '\r' || c == '\n' || c == '\0')
            return false;
    return true;
}

[[noreturn]] void fail(const QString& what)
{
    throw NetTransportError(what);
}

// The answer is not HTTP.
[[noreturn]] void malformedAnswer(const QString& what)
{
    throw NetProtocolError(what);
}

} // namespace

QByteArray hostHeader(const QUrl& url)
{
    QString host = url.host(QUrl::FullyEncoded);
    QHostAddress address;
    // An IPv6 literal needs brackets, or its colons would run into the port: host `::1` with port
    // 8080 becomes `[::1]:8080`.
    if (address.setAddress(url.host()) && address.protocol() == QAbstractSocket::IPv6Protocol)
        host = "[" + url.host() + "]";
    const int port = url.port(-1);
    const bool secure = isSecureScheme(url);
    // The default port is judged by scheme: 443 is left out for https but written for http. A port
    // of 0 is treated as absent, as in `effectivePort`.
    if (port > 0 && port != (secure ? 443 : 80))
        host += ":" + QString::number(port);
    return host.toUtf8();
}

QByteArray requestTarget(const QUrl& url)
{
    QByteArray target = url.path(QUrl::FullyEncoded).toUtf8();
    if (target.isEmpty())
        target = "/";
    if (url.hasQuery())
        target += "?" + url.query(QUrl::FullyEncoded).toUtf8();
    return target;
}

QByteArray encodeRequestHead(const HttpRequest& request)
{
    if (!isToken(request.method))
        fail("invalid request method");
    bool hasHost = false;
    bool hasLength = false;
    // The headers are all checked before any text is built, so a bad one throws before `exchange`
    // has written anything to the socket.
    for (const auto& [name, value] : request.headers) {
        if (!isToken(name) || !isSafeValue(value))
            fail("invalid request header");
        hasHost = hasHost || headerEquals(name, "host");
        hasLength = hasLength || headerEquals(name, "content-length");
    }
    QByteArray head = request.method + " " + requestTarget(request.url) + " HTTP/1.1\r\n";
    if (!hasHost)
        head += "host: " + hostHeader(request.url) + "\r\n";
    for (const auto& [name, value] : request.headers)
        head += name + ": " + value + "\r\n";
    const bool bodyExpected
        = request.method == "POST" || request.method == "PUT" || request.method == "PATCH";
    const qint64 length = request.bodyDevice ? request.bodyLength : qint64(request.body.size());
    // POST, PUT and PATCH announce `content-length: 0` when empty, while an empty GET gets no
    // length. A length header given by the caller wins, and with `bodyDevice` set `body` is not
    // counted.
    if (!hasLength && (length > 0 || bodyExpected))
        head += "content-length: " + QByteArray::number(length) + "\r\n";
    head += "\r\n";
    return head;
}

bool headerEquals(const QByteArray& a, const QByteArray& b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

bool headerHasToken(const QByteArray& value, const QByteArray& token)
{
    // Parts are compared whole: `Keep-Alive, Upgrade` contains `upgrade`, but `closed` does not
    // match `close`.
    for (const QByteArray& part : value.split(','))
        if (headerEquals(part.trimmed(), token))
            return true;
    return false;
}

QByteArray ResponseHead::header(const QByteArray& name) const
{
    for (const auto& [n, v] : headers)
        if (headerEquals(n, name))
            return v;
    return {};
}

std::optional<ResponseHead> takeResponseHead(QByteArray& buffer)
{
    // Nothing is removed until the blank line is there, so the caller can simply append and call
    // again. The size limit is tested in both cases, since a complete oversized head may arrive in
    // one read.
    const qsizetype end = buffer.indexOf("\r\n\r\n");
    if (end < 0) {
        if (buffer.size() > kMaxHeadBytes)
            malformedAnswer("response head too large");
        return std::nullopt;
    }
    if (end > kMaxHeadBytes)
        malformedAnswer("response head too large");
    const QByteArray headText = buffer.left(end);
    buffer.remove(0, end + 4);

    const QList<QByteArray> lines = headText.split('\n');
    ResponseHead head;
    const QByteArray statusLine = lines.first().chopped(lines.first().endsWith('\r') ? 1 : 0);
    // "HTTP/1.x SSS reason"
    if (!statusLine.startsWith("HTTP/1.") || statusLine.size() < 12 || statusLine[8] != ' ')
        malformedAnswer("malformed status line");
    // In `HTTP/1.1 200 OK` index 7 is the minor version, 9 to 11 the code and 13 onwards the
    // reason. Twelve characters are the shortest accepted line, one without a reason.
    const char minor = statusLine[7];
    if (minor != '0' && minor != '1')
        malformedAnswer("unsupported HTTP version");
    head.minorVersion = minor - '0';
    const QByteArray code = statusLine.mid(9, 3);
    bool ok = false;
    head.status = code.toInt(&ok);
    if (!ok || code.size() != 3 || head.status < 100 || (statusLine.size() > 12 && statusLine[12] != ' '))
        malformedAnswer("malformed status line");
    head.reason = statusLine.mid(13);

    for (qsizetype i = 1; i < lines.size(); ++i) {
        QByteArray line = lines[i];
        if (line.endsWith('\r'))
            line.chop(1);
        if (line.isEmpty())
            continue;
        if (line[0] == ' ' || line[0] == '\t')
            malformedAnswer("folded header line");
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            malformedAnswer("malformed header line");
        const QByteArray name = line.left(colon);
        // A space is not a token character, so a blank between the name and its colon, as in `Host
        // : x`, is refused here.
        if (!isToken(name))
            malformedAnswer("malformed header name");
        head.headers.append({name, line.mid(colon + 1).trimmed()});
    }
    return head;
}

BodyReader::BodyReader(const QByteArray& method, const ResponseHead& head, qint64 maxBytes)
    : maxBytes_(maxBytes)
{
    // These answers have no body whatever their headers announce: a HEAD answer may carry the
    // length a GET would have, and waiting for those bytes would run into the deadline.
    const bool noBody = method == "HEAD" || (head.status >= 100 && head.status < 200) || head.status == 204
        || head.status == 304;
    if (noBody) {
        mode_ = Mode::None;
        done_ = true;
        return;
    }
    const QByteArray encoding = head.header("transfer-encoding");
    // Tested before content-length, so chunked framing decides when a head has both.
    if (!encoding.isNull()) {
        // Only plain chunked framing: anything else (gzip, ...) we never asked for.
        if (!headerEquals(encoding.trimmed(), "chunked"))
            malformedAnswer("unsupported transfer-encoding");
        mode_ = Mode::Chunked;
        return;
    }
    QByteArray length;
    for (const auto& [n, v] : head.headers) {
        if (!headerEquals(n, "content-length"))
            continue;
        // Repeated equal values pass: 5 and 5 give a length of 5, while 5 and 6 are an error,
        // because they would end the body at different places.
        if (!length.isNull() && length != v)
            malformedAnswer("conflicting content-length");
        length = v;
    }
    if (!length.isNull()) {
        bool ok = false;
        const qint64 n = length.toLongLong(&ok);
        if (!ok || n < 0 || length.startsWith('+') || length.startsWith('-'))
            malformedAnswer("malformed content-length");
        if (n > maxBytes_)
            throw NetBodyTooLargeError(QStringLiteral("response body too large"));
        mode_ = Mode::Length;
        remaining_ = n;
        done_ = n == 0;
        body_.reserve(n);
        return;
    }
    mode_ = Mode::UntilClose;
}

void BodyReader::append(const char* data, qsizetype size)
{
    // Tested before the bytes are handed on, so neither the sink nor `body_` gets more than
    // `maxBytes_`.
    if (received_ + size > maxBytes_)
        throw NetBodyTooLargeError(QStringLiteral("response body too large"));
    received_ += size;
    if (sink_)
        sink_(QByteArrayView(data, size));
    else
        body_.append(data, size);
}

void BodyReader::feed(QByteArray& buffer)
{
    switch (mode_) {
    case Mode::None:
        return;
    case Mode::UntilClose:
        append(buffer.constData(), buffer.size());
        buffer.clear();
        return;
    case Mode::Length: {
        // Takes no more than the body; bytes beyond it stay in `buffer`, which makes `exchange`
        // refuse to reuse the connection.
        const qsizetype n = qMin<qint64>(remaining_, buffer.size());
        append(buffer.constData(), n);
        buffer.remove(0, n);
        remaining_ -= n;
        done_ = remaining_ == 0;
        return;
    }
    case Mode::Chunked:
        break;
    }
    // Walk with a cursor and cut the consumed bytes once: many small chunks in a large
    // buffer must not cost a copy each.
    qsizetype pos = 0;
    // From the Size state, `4\r\nabcd\r\n0\r\n\r\n` goes like this: line `4` sets `remaining_` to
    // 4 and moves to Data, `abcd` is appended, DataEnd takes the empty line after it, `0` moves to
    // Trailer, and the last empty line sets `done_` with `pos` at 14.
    while (!done_) {
        if (chunkState_ == ChunkState::Data) {
            if (pos == buffer.size())
                break;
            const qsizetype n = qMin<qint64>(remaining_, buffer.size() - pos);
            append(buffer.constData() + pos, n);
            pos += n;
            remaining_ -= n;
            if (remaining_ == 0)
                chunkState_ = ChunkState::DataEnd;
            continue;
        }
        const qsizetype eol = buffer.indexOf("\r\n", pos);
        // The line is not complete yet. `pos` stays at its start, so the unread part survives the
        // cut at the end and is searched again with the next bytes.
        if (eol < 0) {
            if (buffer.size() - pos > kMaxChunkLineBytes)
                malformedAnswer("malformed chunked body");
            break;
        }
        QByteArray line = buffer.mid(pos, eol - pos);
        pos = eol + 2;
        if (chunkState_ == ChunkState::DataEnd) {
            if (!line.isEmpty())
                malformedAnswer("malformed chunked body");
            chunkState_ = ChunkState::Size;
            continue;
        }
        if (chunkState_ == ChunkState::Trailer) {
            if (line.isEmpty())
                done_ = true; // trailer fields are read and ignored
            continue;
        }
        const qsizetype ext = line.indexOf(';');
        if (ext >= 0)
            line.truncate(ext);
        line = line.trimmed();
        // Fifteen hex digits reach at most 2^60 - 1, which fits a `qint64`, so the conversion
        // cannot overflow.
        if (line.isEmpty() || line.size() > 15)
            malformedAnswer("malformed chunk size");
        bool ok = false;
        const qint64 size = line.toLongLong(&ok, 16);
        if (!ok || size < 0)
            malformedAnswer("malformed chunk size");
        if (size == 0) {
            chunkState_ = ChunkState::Trailer;
            continue;
        }
        if (received_ + size > maxBytes_)
            throw NetBodyTooLargeError(QStringLiteral("response body too large"));
        remaining_ = size;
        chunkState_ = ChunkState::Data;
    }
    buffer.remove(0, pos);
}

// Only a body without framing ends by the close. With a length or chunks, a close before `done_`
// means the body was cut short, and the exchange fails.
void BodyReader::finishAtClose()
{
    if (done_)
        return;
    if (mode_ == Mode::UntilClose) {
        done_ = true;
        return;
    }
    fail("connection closed before the end of the response body");
}

} // namespace httpwire
