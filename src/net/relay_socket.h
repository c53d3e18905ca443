// The one WebSocket connection the relay channel needs, behind a small interface: open, send text,
// close, and the inbound stream (text frames, errors, its end).
#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class RelaySocket : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;
    ~RelaySocket() override = default;

    // Starts connecting. Throws when the connection cannot even be started.
    virtual void open(const QString& url) = 0;
    // Sends a text frame; frames sent before the connection is up wait for it.
    virtual void sendText(const QString& text) = 0;
    // The same, for a text already as its UTF-8 bytes: a socket that writes bytes spares the
    // conversion there and back.
    virtual void sendTextBytes(const QByteArray& utf8) { sendText(QString::fromUtf8(utf8)); }
    // Closes the connection. The stream ends (ended()) soon after, even when the relay never answers
    // the close.
    virtual void close() = 0;
    // Stops (or resumes) reading inbound frames, so that the relay waits while the consumer is behind.
    virtual void setReadPaused(bool paused) { (void)paused; }
    // The HTTP status with which the relay refused to open the connection, 0 when it did not.
    virtual int refusedStatus() const { return 0; }

Q_SIGNALS:
    void textReceived(const QString& text);
    // A text frame as its bytes (valid UTF-8): what a socket that has them emits instead of
    // textReceived, sparing a conversion there and back.
    void textBytesReceived(const QByteArray& utf8);
    void failed(const QString& error);
    void ended();
};

using RelaySocketFactory = std::function<std::unique_ptr<RelaySocket>()>;
