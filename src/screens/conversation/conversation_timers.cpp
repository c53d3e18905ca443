/*
 * Builds the bottom sheets that set message timers and view once, and passes a picked file on to
 * the media operations. Each sheet takes the same path: read the current values, fill a column
 * with option rows, present it, then connect the rows with the route as context object, so the
 * handlers go when the route does. The menu closes itself before it opens either of the other two
 * sheets. Choices land in the conversation state, or in the conversation book for the chat-wide
 * timer; sending an attachment reads the state's timer and view-once flag, and resets both after a
 * picture or video.
 */
#include "screens/conversation/conversation_timers.h"

#include "app/sheet_host.h"
#include "app/state_texts.h"
#include "models/conversation.h"
#include "screens/conversation/conversation_models.h"
#include "screens/conversation/conversation_screen.h"
#include "screens/conversation/conversation_state.h"
#include "screens/screen_parts.h"
#include "state/app_state.h"
#include "state/groups/group_book.h"
#include "state/media/media_vault.h"
#include "state/messaging/conversation_book.h"
#include "theme/quorvel_theme.h"
#include "widgets/chat_glyphs.h"
#include "widgets/common.h"

#include <QAbstractButton>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QMimeDatabase>
#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>

namespace conversationsheets {

namespace {

// The limit is the vault's own, so an oversized file is turned away before any of it is read into
// memory.
constexpr qint64 kMaxAttachBytes = MediaVault::kMaxMediaBytes;

// One choice of a sheet: a title, an optional subtitle, and at the end a text, a check mark or a radio
// mark.
class OptionRow : public QAbstractButton {
public:
    // With none, no width is set aside for a mark. The values check and radioOn are painted alike;
    // they differ in what the row offers, a switch or one choice of several.
    enum class Mark { none, check, radioOn, radioOff };

    // The title becomes both the object name and the button text that paintEvent draws. The two
    // heights go with the fixed text positions there: a subtitle ends at 32 + 20 = 52, inside a
    // row of 62.
    OptionRow(const QString& title, const QString& subtitle, const QString& trailing, Mark mark)
        : _subtitle(subtitle)
        , _trailing(trailing)
        , _mark(mark)
    {
        setObjectName(title);
        setText(title);
        setFixedHeight(subtitle.isEmpty() ? 48 : 62);
        setCursor(Qt::PointingHandCursor);
        // A click leaves the keyboard focus where it was.
        setFocusPolicy(Qt::NoFocus);
    }
    Mark mark() const { return _mark; }
    void setMark(Mark mark)
    {
        _mark = mark;
        update();
    }
    const QString& trailing() const { return _trailing; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);
        const QuorvelTokens& tokens = QuorvelTokens::of(this);
        if (isDown())
            p.fillRect(rect(), withOpacity(tokens.textPrimary, 0.06));
        const bool rtl = layoutDirection() == Qt::RightToLeft;
        // The side is already chosen from the layout direction here; without AlignAbsolute the
        // painter would mirror it a second time in a right-to-left layout.
        const int align = Qt::AlignAbsolute | Qt::AlignVCenter | (rtl ? Qt::AlignRight : Qt::AlignLeft);
        const double markWidth = _mark == Mark::none ? 0 : 28;
        const QFont trailingFont = quorvelFont(13, 600);
        // The 8 is the gap between the text and the trailing label; it is taken off again where
        // the label itself is drawn.
        const double trailingWidth
            = _trailing.isEmpty() ? 0 : QFontMetricsF(trailingFont).horizontalAdvance(_trailing) + 8;
        // Width kept free at the row's end. In a row 360 wide with a mark and no trailing text
        // this is 20 + 28 = 48, so the texts get 360 - 20 - 48 = 292. Left to right they run from
        // 20 to 312, and the mark starts at 320.
        const double end = 20 + markWidth + trailingWidth;
        const QRectF texts(rtl ? end : 20, 0, width() - 20 - end, height());
        p.setPen(tokens.textPrimary);
        p.setFont(quorvelFont(15, 600));
        if (_subtitle.isEmpty()) {
            p.drawText(texts, align, text());
        } else {
            p.drawText(QRectF(texts.left(), 10, texts.width(), 22), align, text());
            p.setPen(tokens.textMuted);
            p.setFont(quorvelFont(12.5));
            // The elision measures with the painter's current font, so the subtitle's font has to
            // be set before this call.
            p.drawText(QRectF(texts.left(), 32, texts.width(), 20), align,
                QFontMetrics(p.font()).elidedText(_subtitle, Qt::ElideRight, int(texts.width())));
        }
        const double markLeft = rtl ? 20 : width() - 20 - 20;
        const QRectF markBox(markLeft, (height() - 20) / 2.0, 20, 20);
        if (!_trailing.isEmpty()) {
            p.setFont(trailingFont);
            p.setPen(tokens.purple);
            const double w = trailingWidth - 8;
            // The mark sits outermost and the label inside it. Left to right in a row 360 wide,
            // the label ends at 340 without a mark and at 312 with one.
            const double x = rtl ? 20 + markWidth : width() - 20 - markWidth - w;
            p.drawText(QRectF(x, 0, w, height()), Qt::AlignVCenter, _trailing);
        }
        switch (_mark) {
        case Mark::none:
            break;
        case Mark::check:
        case Mark::radioOn:
            p.setPen(Qt::NoPen);
            p.setBrush(brandGradient(markBox));
            p.drawEllipse(markBox);
            p.setPen(QPen(Qt::white, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            // The tick's three points are offsets within the 20 by 20 mark box, so they have to
            // change along with its size.
            p.drawPolyline(QPolygonF({markBox.topLeft() + QPointF(5.5, 10.5),
                markBox.topLeft() + QPointF(8.5, 13.5), markBox.topLeft() + QPointF(14.5, 7)}));
            break;
        case Mark::radioOff:
            p.setPen(QPen(tokens.textMuted, 1.6));
            p.setBrush(Qt::NoBrush);
            // Drawn one pixel inside the box, so that the 1.6 wide outline is not cut off at its
            // edge.
            p.drawEllipse(markBox.adjusted(1, 1, -1, -1));
            break;
        }
    }

private:
    QString _subtitle;
    QString _trailing;
    Mark _mark;
};

// A sheet under construction. The column is the layout of the content widget and belongs to it;
// rows are added through it before the sheet is presented.
struct Sheet {
    QWidget* content;
    QVBoxLayout* column;
};

// Makes the frame the sheets share: a heading row and, unless the note is empty, a wrapped note
// beneath it. The widget has no parent yet when it is returned.
Sheet sheetContent(const QString& name, ChatGlyph glyph, const QString& title, const QString& note)
{
    auto* content = new QWidget;
    content->setObjectName(name);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 4, 0, 12);
    column->setSpacing(2);
    auto* head = new QWidget;
    auto* row = new QHBoxLayout(head);
    row->setContentsMargins(20, 4, 20, 4);
    row->setSpacing(10);
    auto* icon = new GlyphButton(glyph, 22, 22, false);
    // The glyph is a button used as a picture, so mouse events pass it by.
    icon->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(icon);
    row->addWidget(new ThemedLabel(title, quorvelFont(17, 800), Tone::primary), 1);
    column->addWidget(head);
    if (!note.isEmpty()) {
        auto* text = new ThemedLabel(note, quorvelFont(13), Tone::muted);
        text->setWordWrap(true);
        text->setContentsMargins(20, 0, 20, 8);
        column->addWidget(text);
    }
    return {content, column};
}

// Keeps the three sheets alike in shape and height limit. The result can be null, which callers
// check before they connect anything.
SheetRoute* present(QWidget* screen, const Sheet& sheet, const QString& name)
{
    SheetOptions options;
    options.topRadius = 22;
    options.scrollControlled = true;
    options.maxHeightFraction = 0.86;
    options.name = name;
    return showSheet(screen, sheet.content, options);
}

} // namespace

// Returns null when the conversation is gone or no sheet could be shown. The trailing labels are a
// snapshot from opening time, and a timer of zero shows no label.
SheetRoute* showTimerMenu(QWidget* screen, ConversationState& state)
{
    AppState& app = state.app();
    const Conversation* c = state.conversation();
    if (!c)
        return nullptr;
    // The chat-wide timer as it is when the menu opens.
    const qint64 chatTimer = app.conversations().disappearForId(c->contact.id);
    const L10n l10n = L10n::of(screen);
    Sheet sheet
        = sheetContent(QStringLiteral("timerMenu"), ChatGlyph::timer, l10n.t("timer_menu_title"), QString());
    auto* next = new OptionRow(l10n.t("timer_next_title"), l10n.t("timer_next_sub"),
        state.nextMessageTimer() > 0 ? conversation::timerLabel(state.nextMessageTimer(), l10n) : QString(),
        OptionRow::Mark::none);
    auto* chat = new OptionRow(l10n.t("timer_chat_title"), l10n.t("timer_chat_sub"),
        chatTimer > 0 ? conversation::timerLabel(chatTimer, l10n) : QString(), OptionRow::Mark::none);
    auto* viewOnce = new OptionRow(l10n.t("view_once"), l10n.t("timer_view_once_sub"), QString(),
        state.viewOnce() ? OptionRow::Mark::check : OptionRow::Mark::none);
    sheet.column->addWidget(next);
    sheet.column->addWidget(chat);
    sheet.column->addWidget(viewOnce);
    SheetRoute* route = present(screen, sheet, QStringLiteral("timerMenu"));
    if (!route)
        return nullptr;
    // The clicks arrive later from the event loop, when the conversation state or the screen may
    // already be destroyed; the guarded pointers then read as null.
    QPointer<SheetRoute> self(route);
    QPointer<ConversationState> guard(&state);
    QPointer<QWidget> context(screen);
    QObject::connect(next, &QAbstractButton::clicked, route, [self, guard, context] {
        // The route is the connection's context object, so it still exists when the handler
        // starts. It is not touched again after closing.
        self->close();
        if (guard && context)
            showNextMessageTimer(context, *guard);
    });
    QObject::connect(chat, &QAbstractButton::clicked, route, [self, guard, context] {
        self->close();
        if (guard && context)
            showDisappearingSheet(context, guard->app(), guard->conversationId());
    });
    // View once flips in place: the sheet stays and its mark follows.
    QObject::connect(viewOnce, &QAbstractButton::clicked, route, [guard, viewOnce] {
        if (!guard)
            return;
        guard->setViewOnce(!guard->viewOnce());
        // The mark is read back from the state after the change, so it shows what the state really
        // holds.
        viewOnce->setMark(guard->viewOnce() ? OptionRow::Mark::check : OptionRow::Mark::none);
    });
    return route;
}

// Marks the option whose seconds equal the state's timer; when none matches, every row stays
// unmarked.
SheetRoute* showNextMessageTimer(QWidget* screen, ConversationState& state)
{
    const L10n l10n = L10n::of(screen);
    Sheet sheet = sheetContent(QStringLiteral("nextMessageTimer"), ChatGlyph::timer,
        l10n.t("timer_this_title"), l10n.t("timer_this_body"));
    QList<std::pair<OptionRow*, qint64>> rows;
    for (const conversation::TimerOption& option : conversation::timerOptions(false, l10n)) {
        auto* row = new OptionRow(option.label, QString(), QString(),
            option.seconds == state.nextMessageTimer() ? OptionRow::Mark::radioOn
                                                       : OptionRow::Mark::radioOff);
        sheet.column->addWidget(row);
        // The rows are kept until the sheet is presented, because the route needed as context
        // object for their connections does not exist before.
        rows << std::pair{row, option.seconds};
    }
    SheetRoute* route = present(screen, sheet, QStringLiteral("nextMessageTimer"));
    if (!route)
        return nullptr;
    QPointer<SheetRoute> self(route);
    QPointer<ConversationState> guard(&state);
    for (const auto& [row, seconds] : rows) {
        QObject::connect(row, &QAbstractButton::clicked, route, [self, guard, seconds] {
            self->close();
            // Checked after closing, so the sheet goes away even when the state no longer exists.
            if (guard)
                guard->setNextMessageTimer(seconds);
        });
    }
    return route;
}

// Works from the application state and an id alone, so it needs no conversation state. The current
// timer is read once, at opening, and decides both the marked row and what counts as no change.
SheetRoute* showDisappearingSheet(QWidget* screen, AppState& app, const QString& conversationId)
{
    const qint64 current = app.conversations().disappearForId(conversationId);
    const L10n l10n = L10n::of(screen);
    Sheet sheet = sheetContent(QStringLiteral("disappearingSheet"), ChatGlyph::timer,
        l10n.t("disappear_title"), l10n.t("disappear_body"));
    QList<std::pair<OptionRow*, qint64>> rows;
    for (const conversation::TimerOption& option : conversation::timerOptions(true, l10n)) {
        auto* row = new OptionRow(option.label, QString(), QString(),
            option.seconds == current ? OptionRow::Mark::radioOn : OptionRow::Mark::radioOff);
        sheet.column->addWidget(row);
        rows << std::pair{row, option.seconds};
    }
    SheetRoute* route = present(screen, sheet, QStringLiteral("disappearingSheet"));
    if (!route)
        return nullptr;
    QPointer<SheetRoute> self(route);
    QPointer<QWidget> context(screen);
    // Held as a plain pointer, unlike the screen, so the application state has to outlive the
    // sheet.
    AppState* state = &app;
    for (const auto& [row, seconds] : rows) {
        QObject::connect(
            row, &QAbstractButton::clicked, route, [self, context, state, conversationId, current, seconds] {
                self->close();
                // Picking the marked row just closes the sheet: nothing is set and no notice
                // appears.
                if (seconds == current)
                    return;
                // The first step runs at once: a refusal is in the group error when the call returns.
                state->conversations().setDisappearingLater(conversationId, seconds);
                // The group error is consulted for ids that begin with "g:", such as "g:42"; for
                // others the notice gets no error text.
                const bool group = conversationId.startsWith(QLatin1String("g:"));
                // The timer has been set by now even if the screen is gone; only the notice needs
                // the screen.
                if (context) {
                    const L10n language = L10n::of(context);
                    showQuorvelSnack(context,
                        conversation::disappearingSnack(seconds, conversation::timerLabel(seconds, language),
                            group ? statetexts::shown(language, state->groups().error()) : std::nullopt,
                            language));
                }
            });
    }
    return route;
}

// Nothing is sent for a path that is not a regular file, a file over the limit or one that cannot
// be opened, and the composer's options then stay as they were. Just the size limit is reported to
// the user.
void sendAttachment(QWidget* screen, ConversationState& state, const QString& path)
{
    AppState& app = state.app();
    const QString id = state.conversationId();
    const QFileInfo info(path);
    if (!info.isFile())
        return;
    // A file of exactly the limit still passes.
    if (info.size() > kMaxAttachBytes) {
        showQuorvelSnack(screen, L10n::of(screen).t("file_too_large"), SnackKind::error);
        return;
    }
    // The kind follows from the file's name alone; the MIME type sent with pictures and files is
    // looked up separately.
    const MediaKind kind = conversation::attachmentKind(info.fileName());
    const qint64 ttl = conversation::ttlForSend(state.nextMessageTimer());
    const bool viewOnce = state.viewOnce();
    // A video is handed over by path, while pictures and other files are read whole into memory
    // first.
    if (kind == MediaKind::video) {
        app.media().sendVideoLater(id, path, ttl, viewOnce);
    } else {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return;
        const QByteArray bytes = file.readAll();
        const QString type = QMimeDatabase().mimeTypeForFile(info).name();
        if (kind == MediaKind::image)
            app.media().sendImageLater(id, bytes, type, info.fileName(), MediaKind::image, ttl, viewOnce);
        else
            app.media().sendFileLater(id, bytes, type, info.fileName());
    }
    // Pictures and videos take the composer's view once and timer with them.
    if (kind != MediaKind::file) {
        // Both values were read into locals before sending, so this affects the next message. An
        // ordinary file takes neither of them, so they stay set for what follows it.
        state.setViewOnce(false);
        state.setNextMessageTimer(0);
    }
}

} // namespace conversationsheets
