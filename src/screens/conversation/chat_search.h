// Searching one conversation from its menu: a sheet with a field that searches 250 ms after the last
// change, its on-device note, "No matches" or the hits (newest first), and the dialog of one hit with
// "Copy" and "Close". The search itself runs in the message store, on this device only.
#pragma once

#include "core/clock.h"
#include "l10n/l10n.h"
#include "models/message.h"

#include <QList>
#include <QObject>
#include <QString>

#include <functional>

class AppState;
class DialogRoute;
class QWidget;
class SheetRoute;

namespace chatsearch {

inline constexpr qint64 kDebounceMs = 250;
inline constexpr double kHeightFraction = 0.72;

// What a hit reads as, by the message's media kind ("[photo]", "[file · name]", …), in the reader's
// language; a file's name keeps its own direction.
QString hitLabel(const Message& message, const L10n& l10n = L10n());
// "You · " for my messages, then the local time as yyyy-MM-dd HH:mm.
QString hitTime(const Message& message, const L10n& l10n = L10n());
// "Copy" puts the text on the clipboard only for a message without media.
bool copyable(const Message& message);

// The sheet's state: the field's text, a 250 ms debounce, the hits and whether a search ran.
// Searches are not cancelled, but an answer to a query older than the newest one started is dropped,
// so a slow answer never replaces the hits of a later search.
class ChatSearch : public QObject {
    Q_OBJECT
public:
    // Runs one search and calls `answer` with its hits (newest first), or never when it fails.
    using Searcher = std::function<void(const QString& query, std::function<void(QList<Message>)> answer)>;
    enum class Shows { note, noMatches, hits };

    ChatSearch(Searcher searcher, Clock* clock = nullptr, QObject* parent = nullptr);

    // Every change of the field: the pending search waits again from now.
    void setText(const QString& text);
    const QList<Message>& hits() const { return _hits; }
    bool searched() const { return _searched; }
    Shows shows() const;
    // Searches started so far (one per quiet pause after typing).
    int started() const { return _started; }
    // Stops the pending search; answers still to come are dropped.
    void cancel();

Q_SIGNALS:
    void changed();

private:
    void run();

    Searcher _searcher;
    Timer _debounce;
    QString _text;
    QList<Message> _hits;
    bool _searched = false;
    int _started = 0;
    quint64 _generation = 0;
};

// The sheet on the navigator that holds `screen`, searching the conversation through the state.
SheetRoute* showSearchSheet(
    QWidget* screen, AppState& app, const QString& conversationId, Clock* clock = nullptr);
// The dialog of one hit over the navigator that holds `context`; "Copy" reports on `snackContext`.
DialogRoute* showSearchHit(QWidget* context, QWidget* snackContext, const Message& message);

} // namespace chatsearch
