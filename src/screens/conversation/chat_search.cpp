/*
 * Searches the messages of one conversation and shows the hits in a sheet, where a click on a hit
 * opens it in a dialog. Typed text goes to ChatSearch, which waits for a pause, numbers the search
 * and hands it to a coroutine on the conversation book. The answer comes back through a callback,
 * is dropped if its number is no longer the newest, and otherwise makes the sheet rebuild its
 * view. The sheet may close while a search is under way, so that callback holds a guarded pointer
 * and closing cancels the search.
 */
#include "screens/conversation/chat_search.h"

#include "app/dialog_host.h"
#include "app/sheet_host.h"
#include "l10n/l10n.h"
#include "models/conversation.h"
#include "screens/conversation/conversation_screen.h"
#include "screens/screen_parts.h"
#include "state/app_state.h"
#include "state/messaging/conversation_book.h"
#include "theme/quorvel_theme.h"
#include "widgets/chat_glyphs.h"
#include "widgets/common.h"
#include "widgets/gradient_primitives.h"

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTextLayout>
#include <QVBoxLayout>

namespace chatsearch {

// There is no default case, so a compiler can warn when a media kind is added; the return after
// the switch serves values outside the enumeration.
QString hitLabel(const Message& m, const L10n& l10n)
{
    switch (m.mediaKind) {
    case MediaKind::none:
        return m.text;
    case MediaKind::image:
        return l10n.t("search_hit_photo");
    case MediaKind::file: {
        // A missing name and an empty one both give the general word. A real name is isolated,
        // like the location's text below, so that one in the other writing direction cannot
        // reorder the words around it.
        const QString name = m.mediaName && !m.mediaName->isEmpty() ? L10n::isolate(*m.mediaName)
                                                                    : l10n.t("search_hit_attachment");
        return l10n.t("search_hit_file").arg(name);
    }
    case MediaKind::voice:
        return l10n.t("search_hit_voice");
    case MediaKind::location:
        return l10n.t("search_hit_location").arg(L10n::isolate(m.text));
    case MediaKind::video:
        return l10n.t("search_hit_video");
    case MediaKind::pay:
        return l10n.t("search_hit_payment");
    case MediaKind::sticker:
        return l10n.t("search_hit_sticker");
    case MediaKind::poll:
        return l10n.t("search_hit_poll");
    }
    return m.text;
}

QString hitTime(const Message& m, const L10n& l10n)
{
    const QString time = m.time.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm"));
    return m.mine ? l10n.t("search_hit_you").arg(time) : time;
}

// For other kinds the text need not be readable words: plainBody parses that of polls and payments
// as JSON.
bool copyable(const Message& m)
{
    return m.mediaKind == MediaKind::none;
}

// --- the state ---

ChatSearch::ChatSearch(Searcher searcher, Clock* clock, QObject* parent)
    : QObject(parent)
    , _searcher(std::move(searcher))
    , _debounce(clock)
{
}

// Each change restarts the wait, so a run of quick keystrokes leads to one search with the last
// text. The number is not raised here: an answer to the search before can still arrive and be
// shown while the user types on.
void ChatSearch::setText(const QString& text)
{
    _text = text;
    _debounce.stop();
    _debounce.start(kDebounceMs, [this] { run(); });
}

// Stopping the wait covers a search not yet begun, raising the number covers one already under
// way. The hits stay, no signal goes out, and a later setText starts searching again.
void ChatSearch::cancel()
{
    _debounce.stop();
    ++_generation;
}

// A blank query counts as not searched: clearing the field brings back the note after the next
// answer, not the notice of no matches.
ChatSearch::Shows ChatSearch::shows() const
{
    if (!_searched)
        return Shows::note;
    return _hits.isEmpty() ? Shows::noMatches : Shows::hits;
}

void ChatSearch::run()
{
    // Raised before the searcher is called, so an answer given during the call already finds its
    // own number. If "a" got 1 and "ab" got 2, the answer to "a" arriving last compares 1 with 2
    // and is dropped.
    const quint64 generation = ++_generation;
    const QString text = _text;
    ++_started;
    // The answer can come after this object is gone, so the guarded pointer is tested before the
    // number is read through it.
    QPointer<ChatSearch> self(this);
    _searcher(text, [self, generation, text](QList<Message> hits) {
        // An answer to an older query than the newest one started is no longer wanted.
        if (!self || generation != self->_generation)
            return;
        // Trimming decides just what is shown; the searcher was handed the text as typed, blank or
        // not.
        self->_searched = !text.trimmed().isEmpty();
        self->_hits = std::move(hits);
        Q_EMIT self->changed();
    });
}

// --- the sheet ---

namespace {

// The arguments are taken by value because the coroutine keeps them in its own frame while it
// waits; references could be left dangling once the caller returns. The app is a bare pointer and
// has to outlive the search.
QCoro::Task<void> searchInto(
    AppState* app, QString conversationId, QString query, std::function<void(QList<Message>)> answer)
{
    QList<Message> hits;
    try {
        hits = co_await app->conversations().searchChat(conversationId, query);
    } catch (...) {
        // A failed search changes nothing on the sheet.
        co_return;
    }
    // Outside the try block, so an error raised while the hits are taken in is not mistaken for a
    // failed search.
    answer(std::move(hits));
}

// One hit: the arrow of its direction, the label on at most two lines, and ("You · ") the time.
class HitRow : public QAbstractButton {
public:
    // The row keeps its own copy of the message and both strings, so it does not depend on the hit
    // list, which the next answer replaces.
    HitRow(const Message& message, const L10n& l10n)
        : _message(message)
        , _label(hitLabel(message, l10n))
        , _time(hitTime(message, l10n))
    {
        setObjectName(QStringLiteral("hit:") + message.id);
        setText(_label);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::StrongFocus);
        setFixedHeight(64);
    }
    const Message& message() const { return _message; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setLayoutDirection(layoutDirection());
        const QuorvelTokens& tokens = QuorvelTokens::of(this);
        if (isDown() || hasFocus())
            p.fillRect(rect(), withOpacity(tokens.textPrimary, 0.06));
        const bool rtl = layoutDirection() == Qt::RightToLeft;
        // In a row 360 px wide the icon spans 16 to 36 and the text 52 to 344; from right to left
        // the text spans 16 to 308 and the icon 324 to 344.
        const QRectF icon(rtl ? width() - 16 - 20 : 16, 12, 20, 20);
        // Outgoing: an arrow leaving (forward); incoming: one arriving (reply).
        paintChatGlyph(p, _message.mine ? ChatGlyph::forward : ChatGlyph::reply, icon,
            QBrush(brandGradient(icon)), layoutDirection());
        const QRectF text(rtl ? 16 : 52, 8, width() - 68, height() - 16);
        const QFont labelFont = quorvelFont(14);
        const QFontMetricsF fm(labelFont);
        p.setPen(tokens.textPrimary);
        p.setFont(labelFont);
        // Two lines at most, the second cut with an ellipsis.
        QString label = _label;
        label.replace(QLatin1Char('\n'), QLatin1Char(' '));
        QTextLayout layout(label, labelFont);
        QTextOption option(rtl ? Qt::AlignRight : Qt::AlignLeft);
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        layout.beginLayout();
        // One line is taken from the layout to learn where it breaks. If 30 of 50 characters fit,
        // the second line is the elided text from index 30 on.
        QTextLine first = layout.createLine();
        double y = text.top();
        int shownUpTo = 0;
        if (first.isValid()) {
            first.setLineWidth(text.width());
            first.setPosition(QPointF(0, 0));
            shownUpTo = first.textStart() + first.textLength();
        }
        layout.endLayout();
        if (first.isValid())
            first.draw(&p, QPointF(text.left(), y));
        y += fm.lineSpacing();
        // A label that fits on one line skips this step, and the time moves up right below it.
        if (shownUpTo < label.size()) {
            p.drawText(QRectF(text.left(), y, text.width(), fm.lineSpacing()),
                Qt::AlignLeading | Qt::AlignTop,
                fm.elidedText(label.mid(shownUpTo), Qt::ElideRight, text.width()));
            y += fm.lineSpacing();
        }
        // The date and time read left to right in either window, on the reading side.
        p.setPen(tokens.textMuted);
        p.setFont(quorvelFont(11.5));
        // Has to come after the label, whose second line is aligned by the row's own direction.
        p.setLayoutDirection(Qt::LeftToRight);
        p.drawText(QRectF(text.left(), y + 2, text.width(), 16),
            Qt::AlignAbsolute | Qt::AlignTop | (rtl ? Qt::AlignRight : Qt::AlignLeft), _time);
    }

private:
    Message _message;
    QString _label;
    QString _time;
};

// Holds the field, the ChatSearch as its child, and three views of which one is seen at a time.
// The screen is a guarded pointer because a row's click uses it much later than the constructor.
class SearchSheet : public QWidget {
public:
    SearchSheet(QWidget* screen, AppState& app, const QString& conversationId, Clock* clock)
        : _screen(screen)
    {
        setObjectName(QStringLiteral("searchSheet"));
        const L10n l10n = L10n::of(screen);
        AppState* state = &app;
        _search = new ChatSearch(
            [state, conversationId](const QString& query, std::function<void(QList<Message>)> answer) {
                runOnState(*state, searchInto(state, conversationId, query, std::move(answer)));
            },
            clock, this);
        // The first search of a long conversation reads every page of its texts; do that while the
        // query is being typed.
        app.conversations().warmSearchLater(conversationId);
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(16, 10, 16, 8);
        column->setSpacing(10);

        auto* top = new QHBoxLayout;
        // The button serves as a picture here: it takes no focus and lets clicks through.
        auto* glyph = new GlyphButton(ChatGlyph::search, 28, 20, false);
        glyph->setFocusPolicy(Qt::NoFocus);
        glyph->setAttribute(Qt::WA_TransparentForMouseEvents);
        top->addWidget(glyph);
        top->addWidget(new ThemedLabel(l10n.t("chat_search_title"), quorvelFont(16, 700), Tone::primary), 1);
        _close = new GlyphButton(ChatGlyph::close, 36, 20, false);
        _close->setObjectName(QStringLiteral("closeSearch"));
        _close->setToolTip(l10n.t("close"));
        top->addWidget(_close);
        column->addLayout(top);

        _field = new QLineEdit;
        _field->setObjectName(QStringLiteral("searchField"));
        _field->setPlaceholderText(l10n.t("chat_search_hint"));
        styleBareField(_field, quorvelFont(15));
        auto* fieldRow = new QWidget;
        auto* fieldLine = new QHBoxLayout(fieldRow);
        fieldLine->setContentsMargins(0, 0, 0, 0);
        fieldLine->addWidget(_field, 1);
        auto* fieldGlyph = new GlyphButton(ChatGlyph::search, 24, 18, false);
        fieldGlyph->setFocusPolicy(Qt::NoFocus);
        fieldGlyph->setAttribute(Qt::WA_TransparentForMouseEvents);
        fieldLine->addWidget(fieldGlyph);
        column->addWidget(new EntryBox(fieldRow, QMargins(14, 8, 10, 8)));

        _views = new QStackedWidget;
        _note = new ThemedLabel(l10n.t("chat_search_note"), quorvelFont(13), Tone::muted, Qt::AlignCenter);
        _note->setObjectName(QStringLiteral("searchNote"));
        _note->setWordWrap(true);
        _none = new ThemedLabel(l10n.t("empty_no_matches"), quorvelFont(13), Tone::muted, Qt::AlignCenter);
        _none->setObjectName(QStringLiteral("noMatches"));
        _list = new QScrollArea;
        _list->setObjectName(QStringLiteral("searchHits"));
        _list->setFrameShape(QFrame::NoFrame);
        _list->setWidgetResizable(true);
        _list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        _list->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
        _list->viewport()->setAutoFillBackground(false);
        _views->addWidget(_note);
        _views->addWidget(_none);
        _views->addWidget(_list);
        column->addWidget(_views, 1);

        connect(_field, &QLineEdit::textChanged, _search, &ChatSearch::setText);
        connect(_search, &ChatSearch::changed, this, [this] { refresh(); });
        refresh();
    }

    QAbstractButton* closeButton() const { return _close; }
    QLineEdit* field() const { return _field; }
    ChatSearch* search() const { return _search; }

    // The rows are built anew for each answer that has hits. For the other two views the old rows
    // stay in the hidden list until new ones replace them.
    void refresh()
    {
        switch (_search->shows()) {
        case ChatSearch::Shows::note:
            _views->setCurrentWidget(_note);
            return;
        case ChatSearch::Shows::noMatches:
            _views->setCurrentWidget(_none);
            return;
        case ChatSearch::Shows::hits:
            break;
        }
        auto* rows = new QWidget;
        rows->setObjectName(QStringLiteral("hitRows"));
        rows->setAutoFillBackground(false);
        auto* column = new QVBoxLayout(rows);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(0);
        QPointer<QWidget> screen = _screen;
        const L10n l10n = L10n::of(this);
        for (const Message& hit : _search->hits()) {
            auto* row = new HitRow(hit, l10n);
            // The hit is captured by value, since the list it comes from is replaced by the next
            // answer. With the sheet as context the connection ends with it.
            connect(row, &QAbstractButton::clicked, this, [this, screen, hit] {
                if (screen)
                    showSearchHit(this, screen, hit);
            });
            column->addWidget(row);
        }
        column->addStretch(1);
        // takeWidget hands over the old rows to be deleted, or null the first time, which delete
        // accepts. They go at once, so refresh must not be called from inside a row's click.
        delete _list->takeWidget();
        _list->setWidget(rows);
        // The scroll area fills what it holds; the sheet's own colour shows instead.
        rows->setAutoFillBackground(false);
        _views->setCurrentWidget(_list);
    }

private:
    QPointer<QWidget> _screen;
    ChatSearch* _search;
    QAbstractButton* _close;
    QLineEdit* _field;
    QStackedWidget* _views;
    ThemedLabel* _note;
    ThemedLabel* _none;
    QScrollArea* _list;
};

// A button whose text is drawn in the brand gradient.
class GradientTextButton : public QAbstractButton {
public:
    explicit GradientTextButton(const QString& text)
    {
        setText(text);
        setCursor(Qt::PointingHandCursor);
        setFixedHeight(40);
        setMinimumWidth(QFontMetrics(quorvelFont(15, 700)).horizontalAdvance(text) + 32);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        if (isDown() || hasFocus())
            p.fillRect(rect(), withOpacity(QuorvelTokens::of(this).textPrimary, 0.06));
        GradientText::paint(p, rect(), Qt::AlignCenter, text(), quorvelFont(15, 700));
    }
};

} // namespace

// Returns null when no route comes back, and then neither the close button nor the cancelling is
// connected.
SheetRoute* showSearchSheet(QWidget* screen, AppState& app, const QString& conversationId, Clock* clock)
{
    auto* sheet = new SearchSheet(screen, app, conversationId, clock);
    SheetOptions options;
    options.topRadius = 22;
    options.scrollControlled = true;
    options.heightFraction = kHeightFraction;
    options.name = QStringLiteral("searchSheet");
    SheetRoute* route = showSheet(screen, sheet, options);
    if (!route)
        return nullptr;
    // The connection below lives as long as the sheet, not the route, so the route has to be
    // checked at the click.
    QPointer<SheetRoute> self(route);
    QObject::connect(sheet->closeButton(), &QAbstractButton::clicked, sheet, [self] {
        if (self)
            self->close();
    });
    // However the sheet closes, the pending search stops and late answers are dropped.
    ChatSearch* search = sheet->search();
    route->onResult([search = QPointer<ChatSearch>(search)](const QVariant&) {
        if (search)
            search->cancel();
    });
    sheet->field()->setFocus();
    return route;
}

// The dialog opens on one widget and the notice of a copy on the other: a hit row passes its sheet
// and the screen the sheet was opened from. Returns null when no route comes back.
DialogRoute* showSearchHit(QWidget* context, QWidget* snackContext, const Message& message)
{
    const L10n l10n = L10n::of(context);
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("searchHit"));
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    auto* head = new QHBoxLayout;
    auto* arrow = new GlyphButton(message.mine ? ChatGlyph::forward : ChatGlyph::reply, 24, 18, false);
    arrow->setFocusPolicy(Qt::NoFocus);
    arrow->setAttribute(Qt::WA_TransparentForMouseEvents);
    head->addWidget(arrow);
    auto* time = new ThemedLabel(hitTime(message, l10n), quorvelFont(12.5), Tone::muted);
    time->setObjectName(QStringLiteral("hitTime"));
    head->addWidget(time, 1);
    column->addLayout(head);
    auto* label = new ThemedLabel(hitLabel(message, l10n), quorvelFont(15), Tone::primary);
    label->setObjectName(QStringLiteral("hitLabel"));
    label->setWordWrap(true);
    // Without this a label guesses the format, and a message containing tags could be shown as
    // rich text.
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    scroll->viewport()->setAutoFillBackground(false);
    scroll->setWidget(label);
    // setWidget turns the label's background fill on, so this has to follow it.
    label->setAutoFillBackground(false);
    scroll->setMaximumHeight(320);
    column->addWidget(scroll);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* copy = new QPushButton(l10n.t("copy"));
    copy->setObjectName(QStringLiteral("copyHit"));
    copy->setFlat(true);
    copy->setEnabled(copyable(message));
    auto* close = new GradientTextButton(l10n.t("close"));
    close->setObjectName(QStringLiteral("closeHit"));
    buttons->addWidget(copy);
    buttons->addWidget(close);
    column->addLayout(buttons);

    DialogOptions options;
    options.name = QStringLiteral("searchHit");
    DialogRoute* route = showDialog(context, content, options);
    if (!route)
        return nullptr;
    QPointer<QWidget> snacks(snackContext);
    // Copied out because the caller's message need not live as long as the dialog.
    const QString text = message.text;
    const QString copied = l10n.t("chat_search_copied");
    // The text is on the clipboard before the dialog closes. The notice goes to the other widget,
    // as this one is closing, and is skipped if that widget is gone.
    QObject::connect(copy, &QAbstractButton::clicked, route, [route, snacks, text, copied] {
        QApplication::clipboard()->setText(text);
        route->close();
        if (snacks)
            showQuorvelSnack(snacks, copied, SnackKind::success);
    });
    QObject::connect(close, &QAbstractButton::clicked, route, [route] { route->close(); });
    return route;
}

} // namespace chatsearch
