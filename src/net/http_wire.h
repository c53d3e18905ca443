#pragma once
// HTTP/1.1 wire pieces shared by the HTTP and WebSocket clients: request head encoding and
// incremental parsing of a response head and body (content-length, chunked, until close).

#include "net/http_client.h"

#include <QByteArray>

#include <functional>
#include <optional>

namespace httpwire {

constexpr qsizetype kMaxHeadBytes = 64 * 1024;
constexpr qsizetype kMaxChunkLineBytes = 1024;

// "host[:port]" as the host header wants it (IPv6 in brackets, default port left out).
QByteArray hostHeader(const QUrl& url);
// Path and query as sent on the request line ("/" when empty).
QByteArray requestTarget(const QUrl& url);

// Request line and headers; "host" first unless given, content-length added for a body
// (and for an empty POST/PUT) unless given.
QByteArray encodeRequestHead(const HttpRequest& request);

bool headerEquals(const QByteArray& a, const QByteArray& b);
// Whether a comma-separated header value holds `token` (case-insensitive).
bool headerHasToken(const QByteArray& value, const QByteArray& token);

struct ResponseHead {
    int status = 0;
    QByteArray reason;
    int minorVersion = 1;
    HttpHeaders headers;
    QByteArray header(const QByteArray& name) const;
};

// Parses a complete head at the start of `buffer` and removes it. Returns nothing while the
// head is incomplete; throws NetTransportError for a malformed or oversized one.
std::optional<ResponseHead> takeResponseHead(QByteArray& buffer);

// Reads a response body as it arrives.
class BodyReader {
public:
    enum class Mode { None, Length, Chunked, UntilClose };

    BodyReader(const QByteArray& method, const ResponseHead& head, qint64 maxBytes);

    // Consumes what it can from `buffer` (leaving bytes that belong to the next response).
    // Throws NetTransportError on malformed framing or an oversized body.
    void feed(QByteArray& buffer);
    // The peer closed: completes an until-close body, throws for any other unfinished body.
    void finishAtClose();

    bool done() const { return done_; }
    Mode mode() const { return mode_; }
    QByteArray takeBody() { return std::move(body_); }
    // Hands the body to `sink` as it arrives instead of keeping it (set before the first feed).
    void setSink(std::function<void(QByteArrayView)> sink)
    {
        sink_ = std::move(sink);
        body_ = QByteArray();
    }

private:
    void append(const char* data, qsizetype size);

    enum class ChunkState { Size, Data, DataEnd, Trailer };
    Mode mode_ = Mode::None;
    qint64 remaining_ = 0;
    qint64 maxBytes_;
    ChunkState chunkState_ = ChunkState::Size;
    bool done_ = false;
    qint64 received_ = 0;
    QByteArray body_;
    std::function<void(QByteArrayView)> sink_;
};

} // namespace httpwire
