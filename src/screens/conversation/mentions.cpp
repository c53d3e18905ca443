/*
 * Supports mentions in the message composer: finds the word at the caret, offers matching people
 * or the group, writes the picked one into the text and colours mentions. One colon marks a person
 * and two mark the whole group; a mention begins at the start of the text or after a word break.
 * The text functions keep no state and work on offsets into the string they are given.
 * SuggestionPanel shows the offered items and emits picked, leaving the change of text to its
 * user, and the highlighter gets its spans from a function passed in.
 */
#include "screens/conversation/mentions.h"

#include "l10n/l10n.h"
#include "screens/screen_parts.h"
#include "state/media/media_vault.h"
#include "state/messaging/conversation_book.h"
#include "theme/quorvel_theme.h"
#include "widgets/avatar.h"
#include "widgets/icons.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QPainter>
#include <QScrollArea>
#include <QSyntaxHighlighter>
#include <QTextDocument>
#include <QVBoxLayout>

#include <algorithm>

namespace mentions {

namespace {

// The two separators are included because QTextDocument uses them internally for paragraph ends
// and soft line breaks. Punctuation is no break, so \"(:ann\" does not begin a mention.
bool breaksWord(QChar c)
{
    return c == QLatin1Char(' ') || c == QLatin1Char('\n') || c == QChar::ParagraphSeparator
        || c == QChar::LineSeparator;
}

} // namespace

// Returns the part of the word before the caret, and nothing when there is a selection or the
// position is out of range. In \"hi :an\" with the caret at 6 the scan stops at 3 and gives
// \":an\"; directly after a space the word is empty.
std::optional<Word> wordAt(const QString& text, int anchor, int caret)
{
    if (anchor < 0 || caret < 0 || anchor != caret || caret > text.size())
        return std::nullopt;
    int start = caret;
    while (start > 0 && !breaksWord(text[start - 1]))
        --start;
    return Word{start, text.mid(start, caret - start)};
}

QList<MentionItem> suggestionsFor(const QString& word, const std::optional<QString>& groupName,
    const std::function<QList<ConversationBook::MentionCandidate>(const QString&)>& candidates)
{
    if (word.startsWith(QLatin1String("::"))) {
        // "::" offers the group or nothing: never people.
        const QString prefix = word.mid(2).toLower();
        // A bare \"::\" leaves an empty prefix, which each name starts with, so the group is
        // offered at once. Both sides are lowered to ignore case.
        if (groupName && groupName->toLower().startsWith(prefix))
            return {MentionItem{*groupName, *groupName, std::nullopt, true}};
        return {};
    }
    // The double colon was handled above, so a single one remains here. A lone \":\" asks for
    // candidates with an empty string.
    if (!word.startsWith(QLatin1Char(':')) || !candidates)
        return {};
    QList<MentionItem> out;
    for (const ConversationBook::MentionCandidate& c : candidates(word.mid(1)))
        out.append(MentionItem{c.handle, c.handle, c.account, false});
    return out;
}

// Replaces the text from `anchor` to `caret` and returns the new caret after the added space. With
// \"hi :an\", anchor 3, caret 6 and the item \"anna\", six characters go in, giving \"hi :anna \"
// and caret 9.
std::optional<Applied> apply(const QString& text, int anchor, int caret, const MentionItem& item)
{
    if (anchor < 0 || caret < anchor || caret > text.size())
        return std::nullopt;
    const QString inserted
        = (item.wholeGroup ? QStringLiteral("::") : QStringLiteral(":")) + item.text + QLatin1Char(' ');
    return Applied{text.left(anchor) + inserted + text.mid(caret), anchor + int(inserted.size())};
}

// Scans from left to right and returns spans that do not overlap, in text order. The keys of
// `handles` must be in lower case, because they are compared with the lowered text; the values end
// up in the spans.
QList<Span> spansOf(
    const QString& text, const QMap<QString, QString>& handles, const std::optional<QString>& groupName)
{
    QList<Span> out;
    const bool group = groupName && !groupName->isEmpty();
    if ((handles.isEmpty() && !group) || !text.contains(QLatin1Char(':')))
        return out;
    // Longest first, so that "annabel" wins over "ann".
    QList<std::pair<QString, QString>> ordered;
    for (auto it = handles.begin(); it != handles.end(); ++it)
        ordered.append({it.key(), it.value()});
    // Handles of equal length keep the map's order, which does not matter, as two different ones
    // cannot both match at the same place.
    std::stable_sort(ordered.begin(), ordered.end(),
        [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    const QString lower = text.toLower();
    const QString groupLower = group ? groupName->toLower() : QString();
    int i = 0;
    while (i < text.size()) {
        // A colon inside a word is skipped, so \"10:30\" gives no span.
        if (text[i] != QLatin1Char(':') || (i > 0 && !breaksWord(text[i - 1]))) {
            ++i;
            continue;
        }
        // Tested before people. In \"hi ::team\" with the group \"Team\" the span starts at 3 with
        // length 2 + 4 = 6, and the scan goes on at 9.
        if (group && i + 1 < text.size() && text[i + 1] == QLatin1Char(':')
            && QStringView(lower).mid(i + 2).startsWith(groupLower)) {
            const int length = 2 + int(groupLower.size());
            out.append(Span{i, length, true, QString()});
            i += length;
            continue;
        }
        const QStringView after = QStringView(lower).mid(i + 1);
        // Empty handles are passed over, since an empty prefix would match after any colon.
        const auto found = std::find_if(ordered.begin(), ordered.end(),
            [&](const auto& h) { return !h.first.isEmpty() && after.startsWith(h.first); });
        if (found != ordered.end()) {
            const int length = 1 + int(found->first.size());
            out.append(Span{i, length, false, found->second});
            i += length;
            continue;
        }
        ++i;
    }
    return out;
}

std::optional<QString> groupNameOf(const Conversation& conversation)
{
    if (!conversation.contact.isGroup())
        return std::nullopt;
    // The nickname stands in only when the group itself is absent; a group with an empty name
    // gives no name at all.
    const QString name = conversation.group ? conversation.group->name : conversation.contact.nickname;
    return name.isEmpty() ? std::nullopt : std::optional<QString>(name);
}

// --- the suggestion panel ---

namespace {

// The group's leading disc: the brand gradient with a white groups glyph.
class GroupDisc : public QWidget {
public:
    GroupDisc() { setFixedSize(32, 32); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(brandGradient(rect()));
        p.drawEllipse(QRectF(rect()));
        paintIcon(p, Icon::group, QRectF(7, 7, 18, 18), Qt::white);
    }
};

class SuggestionRow : public QAbstractButton {
public:
    SuggestionRow(const QString& title, const QString& subtitle, QWidget* leading)
    {
        setObjectName(title);
        setText(title);
        setCursor(Qt::PointingHandCursor);
        // Keeps the keyboard focus where it was, so typing can continue while a row is clicked.
        setFocusPolicy(Qt::NoFocus);
        // Checked: the row the keyboard is on.
        setCheckable(true);
        setAutoExclusive(false);
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(16, 6, 16, 6);
        row->setSpacing(12);
        row->addWidget(leading);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(0);
        auto* label = new ThemedLabel(title, quorvelFont(14.5, 600), Tone::primary);
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
        // Keeps Qt from reading a name that contains markup as rich text.
        label->setTextFormat(Qt::PlainText);
        label->setObjectName(QStringLiteral("title"));
        texts->addWidget(label);
        if (!subtitle.isEmpty()) {
            auto* sub = new ThemedLabel(subtitle, quorvelFont(12), Tone::muted);
            sub->setAttribute(Qt::WA_TransparentForMouseEvents);
            sub->setObjectName(QStringLiteral("subtitle"));
            texts->addWidget(sub);
        }
        row->addLayout(texts, 1);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        if (!isDown() && !underMouse() && !isChecked())
            return;
        QPainter p(this);
        p.fillRect(rect(), withOpacity(QuorvelTokens::of(this).textPrimary, 0.06));
    }
};

} // namespace

SuggestionPanel::SuggestionPanel(MediaVault& media, QWidget* parent)
    : QWidget(parent)
    , _media(media)
{
    setObjectName(QStringLiteral("mentionSuggestions"));
    auto* layout = new QVBoxLayout(this);
    // The top pixel stays free for the hairline that paintEvent draws; the scroll area would cover
    // it otherwise.
    layout->setContentsMargins(0, 1, 0, 0);
    _scroll = new QScrollArea;
    _scroll->setFrameShape(QFrame::NoFrame);
    _scroll->setWidgetResizable(true);
    _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    _scroll->viewport()->setAutoFillBackground(false);
    _column = new QWidget;
    _column->setAutoFillBackground(false);
    auto* column = new QVBoxLayout(_column);
    column->setContentsMargins(0, 2, 0, 2);
    column->setSpacing(0);
    _scroll->setWidget(_column);
    // Repeated because QScrollArea::setWidget turns the background filling of its widget back on.
    _column->setAutoFillBackground(false);
    layout->addWidget(_scroll);
    hide();
}

void SuggestionPanel::setItems(const QList<MentionItem>& items)
{
    // An unchanged list keeps the rows and the keyboard's position; rebuilding would jump back to
    // the first row.
    if (items == _items)
        return;
    _items = items;
    qDeleteAll(_rows);
    _rows.clear();
    auto* column = static_cast<QVBoxLayout*>(_column->layout());
    for (const MentionItem& item : _items) {
        QWidget* leading = nullptr;
        if (item.wholeGroup) {
            leading = new GroupDisc;
        } else {
            // The letters the chat list shows for a person of that name.
            Contact named;
            named.nickname = item.label;
            leading = new InitialsAvatar(
                named.initials(), 32, false, std::nullopt, _media.peerAvatarPathFor(item.accountId));
        }
        auto* row
            = new SuggestionRow((item.wholeGroup ? QStringLiteral("::") : QStringLiteral(":")) + item.label,
                item.wholeGroup ? L10n::of(this).t("mention_everyone") : QString(), leading);
        connect(row, &QAbstractButton::clicked, this, [this, item] { Q_EMIT picked(item); });
        column->addWidget(row);
        // Shown now, not on the next turn, so the panel's height below counts it.
        row->show();
        _rows.append(row);
    }
    _current = 0;
    if (!_rows.isEmpty())
        _rows.first()->setChecked(true);
    _column->adjustSize();
    const int wanted = _column->sizeHint().height();
    // The extra pixel is the top margin: a column of 96 makes the panel 97 high, unless kMaxHeight
    // is less, and then the rows scroll.
    setFixedHeight(std::min(kMaxHeight, wanted + 1));
    setVisible(!_items.isEmpty());
}

void SuggestionPanel::moveCurrent(int delta)
{
    if (_rows.isEmpty())
        return;
    _rows[_current]->setChecked(false);
    // Adding the row count before the modulo lets a step up wrap round: with 3 rows, from 0 by -1
    // gives (0 - 1 + 3) % 3 = 2. `delta` must not go below minus the row count, or the index could
    // turn negative.
    _current = int((_current + delta + _rows.size()) % _rows.size());
    _rows[_current]->setChecked(true);
    _scroll->ensureWidgetVisible(_rows[_current], 0, 0);
}

void SuggestionPanel::pickCurrent()
{
    // With no items _current is 0, which is not below the size, so nothing is emitted.
    if (_current >= 0 && _current < _items.size())
        Q_EMIT picked(_items[_current]);
}

void SuggestionPanel::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    const QuorvelTokens& tokens = QuorvelTokens::of(this);
    p.fillRect(rect(), tokens.card);
    p.fillRect(QRect(0, 0, width(), 1), tokens.hairline);
}

// --- the composer's colours ---

namespace {

class MentionHighlighter : public QSyntaxHighlighter {
public:
    MentionHighlighter(QTextDocument* document, std::function<QList<Span>(const QString&)> spans)
        : QSyntaxHighlighter(document)
        , _spans(std::move(spans))
    {
    }

protected:
    // Qt passes one block at a time, and both the spans and setFormat count from the start of that
    // block. A mention at the beginning of a paragraph therefore counts as being at the start of
    // the text.
    void highlightBlock(const QString& text) override
    {
        for (const Span& span : _spans(text)) {
            QTextCharFormat format;
            format.setForeground(span.wholeGroup ? kGroupColor : kPersonColor);
            format.setFontWeight(QFont::Bold);
            setFormat(span.start, span.length, format);
        }
    }

private:
    std::function<QList<Span>(const QString&)> _spans;
};

} // namespace

void highlightIn(QTextDocument* document, std::function<QList<Span>(const QString&)> spans)
{
    // The document becomes the highlighter's parent and deletes it, so no pointer is kept.
    // Whatever `spans` refers to must stay valid as long as the document does.
    new MentionHighlighter(document, std::move(spans));
}

} // namespace mentions
