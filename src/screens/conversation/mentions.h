// Mentions: ":" and a peer's handle names that peer, "::" and the group's name the whole group. They
// are plain text in the message; the composer offers them while a word at the caret starts with a
// colon, and bubbles draw the ones of known handles (and of the group) as chips. The rules here are
// plain functions; the suggestion panel and the chip painting use them.
#pragma once

#include "state/messaging/conversation_book.h"

#include <QColor>
#include <QList>
#include <QMap>
#include <QString>
#include <QWidget>

class MediaVault;
class QAbstractButton;
class QScrollArea;

#include <functional>
#include <optional>

class QTextDocument;

namespace mentions {

inline const QColor kPersonColor{0xFF00D9E8};
inline const QColor kGroupColor{0xFFB62BFF};

// One suggestion. Two members may share a display handle: the account id tells them apart.
struct MentionItem {
    QString text; // what is inserted after ":" or "::"
    QString label; // what the list shows after ":" or "::"
    std::optional<QString> accountId; // none for the whole group
    bool wholeGroup = false;
    bool operator==(const MentionItem&) const = default;
};

// The word that ends at the caret, from the last space or newline before it.
struct Word {
    int start = 0;
    QString text;
};
// None unless the selection is collapsed (`anchor` == `caret`) inside the text.
std::optional<Word> wordAt(const QString& text, int anchor, int caret);

// What the composer offers for the word at the caret: the group (for "::" and a prefix of its name,
// in a group only), else the members or the peer whose handle starts with the rest (for ":").
// `groupName` is set only in a group; `candidates` is the state's mentionCandidates for a prefix.
QList<MentionItem> suggestionsFor(const QString& word, const std::optional<QString>& groupName,
    const std::function<QList<ConversationBook::MentionCandidate>(const QString&)>& candidates);

// The composer's text once a suggestion replaced the word from `anchor` to the caret: the mention
// and one space, with the caret after that space. None when the caret lies before the anchor or
// past the end of the text (or there is no anchor).
struct Applied {
    QString text;
    int caret = 0;
};
std::optional<Applied> apply(const QString& text, int anchor, int caret, const MentionItem& item);

// A mention inside a text: [start, start + length) covers its colon or colons and the name.
struct Span {
    int start = 0;
    int length = 0;
    bool wholeGroup = false;
    QString accountId; // the person's, empty for the group
    bool operator==(const Span&) const = default;
};
// The mentions a text shows as chips: a colon at the start or after a space or newline, followed by
// (in the message's own letter case) the group's name after a second colon, or the longest known
// handle. `handles` maps lower-case handles to account ids; `groupName` is set only in a group.
QList<Span> spansOf(
    const QString& text, const QMap<QString, QString>& handles, const std::optional<QString>& groupName);

// The group's name when the conversation is a group with one, else none.
std::optional<QString> groupNameOf(const Conversation& conversation);

// The panel above the composer: one row per suggestion (an avatar or the group's disc, ":" or "::"
// and the label, and "Everyone in the group" under the group's row), at most 208 px high and
// scrolling inside when taller; hidden while there is nothing to offer.
class SuggestionPanel : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMaxHeight = 208;

    explicit SuggestionPanel(MediaVault& media, QWidget* parent = nullptr);
    void setItems(const QList<MentionItem>& items);
    const QList<MentionItem>& items() const { return _items; }
    // The rows, in the items' order (each a button named by its title).
    QList<QAbstractButton*> rows() const { return _rows; }
    // The row the keyboard is on (the first when the items change).
    int current() const { return _current; }
    void moveCurrent(int delta);
    void pickCurrent();

Q_SIGNALS:
    void picked(const mentions::MentionItem& item);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    MediaVault& _media; // the peers' pictures on the rows
    QList<MentionItem> _items;
    QList<QAbstractButton*> _rows;
    int _current = 0;
    QScrollArea* _scroll;
    QWidget* _column;
};

// Colours the mentions in the composer's text as the bubble will show them.
void highlightIn(QTextDocument* document, std::function<QList<Span>(const QString&)> spans);

} // namespace mentions
