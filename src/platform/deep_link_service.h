// The deep-link service: links that the desktop asks the application to open. The host feeds it —
// the links it was started with, then those that later starts hand over — and the application takes
// what arrived before it listened, then follows the stream.
#pragma once

#include <QObject>
#include <QStringList>

class DeepLinkService : public QObject {
    Q_OBJECT
public:
    static DeepLinkService& instance();

    explicit DeepLinkService(QObject* parent = nullptr);

    // The native side: one link to open. Kept until the application listens, then streamed.
    void open(const QString& link);
    // The links opened before the application listened, in order; from now on every link is
    // delivered through linkOpened.
    QStringList takeInitialLinks();
    bool listening() const { return _listening; }

Q_SIGNALS:
    void linkOpened(const QString& link);

private:
    QStringList _pending;
    bool _listening = false;
};
