/*
 * Shows the sheets and dialogs behind a chat row and the compose button, and carries out what the
 * user picks. Longer actions are coroutines handed to runOnState(): each shows a dialog or sheet,
 * suspends until it closes, and checks the context widget again, since the screen may be gone by
 * then. Chats travel through them as contact ids, not as pointers into the conversation list.
 * Sheets and dialogs report through their route: a dismissal carries no value, so the flows can
 * tell it from an answer. The AppState is held by plain pointer throughout and must outlive
 * whatever is still waiting.
 */
#include "screens/chats/chat_row_actions.h"

#include "app/app_scope.h"
#include "app/dialog_host.h"
#include "app/navigator.h"
#include "app/sheet_host.h"
#include "app/state_texts.h"
#include "l10n/l10n.h"
#include "models/conversation.h"
#include "screens/chats/add_contact_sheet.h"
#include "screens/chats/create_group_screen.h"
#include "screens/chats/home_screen.h"
#include "screens/chats/home_state_local.h"
#include "screens/conversation/block_sheet.h"
#include "screens/conversation/conversation_media.h"
#include "screens/conversation/conversation_models.h"
#include "screens/conversation/group_info_sheets.h"
#include "screens/not_yet_screen.h"
#include "screens/onboarding/eula_screen.h"
#include "screens/onboarding/welcome_screen.h"
#include "screens/save_dialog.h"
#include "screens/screen_parts.h"
#include "state/account/account.h"
#include "state/account/backups.h"
#include "state/app_state.h"
#include "state/media/media_vault.h"
#include "state/messaging/conversation_book.h"
#include "widgets/avatar.h"
#include "widgets/common.h"
#include "widgets/glass.h"
#include "widgets/gradient_primitives.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace chatrowactions {

namespace {

// Enter in a multi-line field runs `run` (saves), as in the composer; Shift+Enter breaks the line.
class EnterRuns : public QObject {
public:
    // The field becomes the parent and deletes this filter with itself, so callers create one with
    // a bare new and keep no pointer.
    EnterRuns(QObject* field, std::function<void()> run)
        : QObject(field)
        , _run(std::move(run))
    {
        field->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::KeyPress) {
            const auto* key = static_cast<QKeyEvent*>(event);
            if (conversation::sendsOnKey(key->key(), key->modifiers())) {
                _run();
                // Returning true consumes the key press, so the field does not also insert a line
                // break. Keys that do not send go on to the field.
                return true;
            }
        }
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void()> _run;
};

// Searches the list from the front and gives null when the chat is gone. The pointer is borrowed
// from the state's list, so use it at once and carry only the contact id across a co_await.
const Conversation* findConversation(const AppState& state, const QString& contactId)
{
    for (const Conversation& conversation : state.conversations().all()) {
        if (conversation.contact.id == contactId)
            return &conversation;
    }
    return nullptr;
}

// One tile of an actions sheet: a gradient glyph and the label; a danger tile is red.
class TileButton : public QAbstractButton {
public:
    TileButton(const SheetTile& tile)
        : _danger(tile.danger)
        , _glyph(tile.glyph)
        , _icon(tile.icon)
        , _subtitle(tile.subtitle)
    {
        setText(tile.label);
        // A given name stays the same in every language; without one the translated label serves
        // as the object name.
        setObjectName(tile.name.isEmpty() ? tile.label : tile.name);
        setAccessibleDescription(_subtitle);
        setFixedHeight(tileHeight());
        setCursor(Qt::PointingHandCursor);
    }
    QSize sizeHint() const override { return {280, tileHeight()}; }
    const QString& subtitle() const { return _subtitle; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);
        const QuorvelTokens& tokens = QuorvelTokens::of(this);
        const bool rtl = layoutDirection() == Qt::RightToLeft;
        if (isDown())
            p.fillRect(rect(), withOpacity(tokens.raised, 0.5));
        // The icon sits 18 pixels from the start edge. In a tile 300 wide its left side is at 18,
        // or at 262 right to left.
        const QRectF icon(rtl ? width() - 18 - 20 : 18, (height() - 20) / 2.0, 20, 20);
        const QColor danger(0xFFF04455u);
        // A chat glyph wins over an icon. A tile with neither gets a fallback icon chosen by
        // whether it is a danger tile.
        if (_glyph) {
            paintChatGlyph(
                p, *_glyph, icon, _danger ? QBrush(danger) : QBrush(brandGradient(icon)), layoutDirection());
        } else {
            const Icon glyph = _icon.value_or(_danger ? Icon::error : Icon::checkCircle);
            if (_danger)
                paintIcon(p, glyph, icon, danger);
            else
                GradientIcon::paint(p, glyph, icon);
        }
        p.setFont(quorvelFont(15, 600));
        p.setPen(_danger ? QColor(0xFFF04455u) : tokens.textPrimary);
        // The side is already chosen from the layout direction; without AlignAbsolute Qt would
        // mirror it a second time and right-to-left labels would land on the wrong side.
        const Qt::Alignment side = Qt::AlignAbsolute | (rtl ? Qt::AlignRight : Qt::AlignLeft);
        if (_subtitle.isEmpty()) {
            // The text keeps 14 pixels clear of the icon. At a width of 300 it spans 52 to 282
            // left to right, and 18 to 248 right to left, where the icon begins at 262.
            p.drawText(
                QRectF(rtl ? 18 : 52, 0, width() - 70, height()), side | Qt::AlignVCenter, this->text());
            return;
        }
        // With a subtitle the two lines stack without a gap: the label from 10 to 32 and the
        // subtitle from 32 to 52, inside the taller tile of 62.
        p.drawText(QRectF(rtl ? 18 : 52, 10, width() - 70, 22), side | Qt::AlignVCenter, this->text());
        p.setFont(quorvelFont(12.5));
        p.setPen(tokens.textMuted);
        p.drawText(QRectF(rtl ? 18 : 52, 32, width() - 70, 20), side | Qt::AlignVCenter, _subtitle);
    }

private:
    // Called from the constructor, so it may depend only on members already initialised there; the
    // height is fixed once and does not follow later changes.
    int tileHeight() const { return _subtitle.isEmpty() ? 52 : 62; }

    bool _danger;
    std::optional<ChatGlyph> _glyph;
    std::optional<Icon> _icon;
    QString _subtitle;
};

// The short brand-gradient grab bar at the top of the transparent sheets.
class GrabBar : public QWidget {
public:
    GrabBar() { setFixedHeight(14); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // Centred by hand: in a sheet 320 wide the bar runs from 140 to 180. The corner radius of
        // 2 is half its height, which rounds the ends fully.
        const QRectF bar((width() - 40) / 2.0, 4, 40, 4);
        p.setPen(Qt::NoPen);
        p.setBrush(brandGradient(bar));
        p.drawRoundedRect(bar, 2, 2);
    }
};

// Asks before deleting a chat. The parameters are taken by value because they live on in the
// coroutine while the dialog is open; references to the caller's widget or id could dangle after
// the first suspension.
QCoro::Task<void> deleteFlow(QPointer<QWidget> context, AppState* state, QString contactId)
{
    const Conversation* conversation = findConversation(*state, contactId);
    // Either may already be missing: a chat can vanish between the tap and this call. The flow
    // then ends without a dialog.
    if (!context || !conversation)
        co_return;
    ConfirmQuestion question;
    const L10n l10n = L10n::of(context);
    question.title = l10n.t("action_delete_chat");
    question.body = chatrow::deleteBody(homelocal::contactDisplayLocal(*state, conversation->contact), l10n);
    question.confirmLabel = l10n.t("action_delete");
    question.destructive = true;
    question.name = QStringLiteral("deleteChat");
    DialogRoute* route = showConfirmDialog(context, question);
    if (!route)
        co_return;
    const QVariant answer = co_await route->result();
    // A dismissed dialog gives an invalid value, which reads as false, so closing it counts as a
    // no. The context is tested again because the wait may have outlived the screen.
    if (!context || !answer.toBool())
        co_return;
    co_await homelocal::deleteConversationLocal(*state, contactId);
}

// Asks for a new name and stores it locally, then confirms it with a snack. Unlike a yes-or-no
// question, the answer here is text, so a cancel and an empty field are told apart before both
// leave the name unchanged.
QCoro::Task<void> renameFlow(QPointer<QWidget> context, AppState* state, QString contactId)
{
    const Conversation* conversation = findConversation(*state, contactId);
    if (!context || !conversation)
        co_return;
    TextQuestion question;
    const L10n l10n = L10n::of(context);
    question.title = l10n.t("action_edit_name");
    // The field starts from the stored nickname, not from the display name that other dialogs
    // show, which is worked out separately.
    question.text = conversation->contact.nickname;
    question.hint = l10n.t("contact_name_hint");
    question.capitalizeWords = true;
    question.name = QStringLiteral("editName");
    DialogRoute* route = showTextDialog(context, question);
    if (!route)
        co_return;
    const QVariant answer = co_await route->result();
    if (!context || !answer.isValid())
        co_return;
    // Spaces around the name are dropped: "  Ann " is stored as "Ann", and a name of spaces alone
    // changes nothing.
    const QString text = answer.toString().trimmed();
    if (text.isEmpty())
        co_return;
    homelocal::renameContactLocal(*state, contactId, text);
    showQuorvelSnack(context, L10n::of(context).t("renamed_to").arg(L10n::isolate(text)), SnackKind::success);
}

// A choice tile of the export sheet: title and subtitle.
class ChoiceButton : public QAbstractButton {
public:
    ChoiceButton(const QString& name, const QString& title, const QString& subtitle)
        : _subtitle(subtitle)
    {
        setText(title);
        // The object name is separate from the visible title, so it does not change with the
        // language.
        setObjectName(name);
        setAccessibleDescription(subtitle);
        setFixedHeight(60);
        setCursor(Qt::PointingHandCursor);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);
        const QuorvelTokens& tokens = QuorvelTokens::of(this);
        // As in TileButton, the side is picked here and AlignAbsolute keeps Qt from mirroring it
        // again.
        const int align = Qt::AlignAbsolute | Qt::AlignVCenter
            | (layoutDirection() == Qt::RightToLeft ? Qt::AlignRight : Qt::AlignLeft);
        p.setFont(quorvelFont(15, 700));
        p.setPen(tokens.textPrimary);
        p.drawText(QRectF(20, 8, width() - 40, 22), align, text());
        p.setFont(quorvelFont(12.5));
        p.setPen(tokens.textMuted);
        p.drawText(QRectF(20, 30, width() - 40, 20), align, _subtitle);
    }

private:
    QString _subtitle;
};

// Lets the user choose a format, writes the export to a temporary file and offers to save a copy.
// From the moment the file exists, the exits below must hand it to release, or it would stay
// behind.
QCoro::Task<void> exportFlow(QPointer<QWidget> context, AppState* state, QString contactId)
{
    if (!context)
        co_return;
    const L10n l10n = L10n::of(context);
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 8, 0, 16);
    column->addWidget(
        new ThemedLabel(l10n.t("export_chat_title"), quorvelFont(17, 800), Tone::primary, Qt::AlignCenter));
    auto* txt = new ChoiceButton(
        QStringLiteral("Readable transcript (.txt)"), l10n.t("export_txt_title"), l10n.t("export_txt_sub"));
    auto* enc = new ChoiceButton(
        QStringLiteral("Encrypted archive (.quorvel)"), l10n.t("export_enc_title"), l10n.t("export_enc_sub"));
    column->addWidget(txt);
    column->addWidget(enc);
    SheetOptions options;
    options.topRadius = 22;
    options.name = QStringLiteral("exportChat");
    SheetRoute* route = showSheet(context, content, options);
    if (!route)
        co_return;
    // The route is also the receiver, so these connections end with it. The string passed to
    // close() becomes the answer awaited below; a sheet dismissed without a choice yields an
    // invalid value.
    QObject::connect(txt, &QAbstractButton::clicked, route, [route] { route->close(QStringLiteral("txt")); });
    QObject::connect(enc, &QAbstractButton::clicked, route, [route] { route->close(QStringLiteral("enc")); });
    const QVariant choice = co_await route->result();
    if (!context || !choice.isValid())
        co_return;
    std::optional<QString> path;
    // Only "enc" selects the archive; the other button is the only other source of a valid answer,
    // so it needs no test of its own.
    if (choice.toString() == QLatin1String("enc")) {
        auto writing = state->backups().exportChatArchive(contactId);
        path = co_await std::move(writing);
    } else {
        auto writing = state->backups().exportChatTranscript(contactId);
        path = co_await std::move(writing);
    }
    // An empty path means the export failed and left no file to release. The reason is read from
    // the backups object, and is shown only if the screen still exists.
    if (!path) {
        if (context)
            showQuorvelSnack(context,
                L10n::of(context)
                    .t(QStringLiteral("export_chat_failed"))
                    .arg(statetexts::shown(L10n::of(context), state->backups().exportFailure())),
                SnackKind::error);
        co_return;
    }
    // The save dialog stands in for the share sheet; the temporary file goes whatever its answer.
    const QString tmp = *path;
    // Captures the state pointer and its own copy of the path, since the save dialog may call it
    // after this coroutine has finished.
    auto release = [state, tmp](const std::optional<QString>&) { state->media().releaseTmpLater(tmp); };
    // The screen closed while the file was being written: no dialog can be shown, but the file
    // must still be released.
    if (!context) {
        release(std::nullopt);
        co_return;
    }
    savedialog::saveCopy(context, tmp, QFileInfo(tmp).fileName(), std::move(release));
}

// Asks, deletes the identity and starts the app's pages afresh. After the deletion it uses only
// what was gathered beforehand and the state, and never the context widget.
QCoro::Task<void> wipeFlow(QPointer<QWidget> context, AppState* state)
{
    if (!context)
        co_return;
    const L10n l10n = L10n::of(context);
    ConfirmQuestion question;
    question.title = l10n.t("wipe_title");
    question.body = l10n.t("wipe_body");
    question.confirmLabel = l10n.t("action_delete");
    question.destructive = true;
    question.name = QStringLiteral("deleteIdentity");
    DialogRoute* route = showConfirmDialog(context, question);
    if (!route)
        co_return;
    const QVariant answer = co_await route->result();
    if (!context || !answer.toBool())
        co_return;
    // Taken before the wipe: the home screen and this list are gone after it.
    QPointer<Navigator> navigator = Navigator::of(context);
    // Climbs from the nearest navigator to the outermost one. Navigators can be nested, and
    // replacing the pages of an inner one would leave the old screens around it in place.
    while (navigator && Navigator::of(navigator->parentWidget()))
        navigator = Navigator::of(navigator->parentWidget());
    // Held by QPointer, like the navigator: either may be destroyed while the deletion is awaited,
    // and its step is then skipped.
    QPointer<SnackHost> host = SnackHost::of(context);
    const QString deleted = l10n.t("wipe_done");
    co_await state->deleteIdentity();
    if (navigator) {
        // Read after the deletion, so the first page follows the state as it is then: the welcome
        // page if the terms still count as accepted, otherwise the terms themselves.
        QWidget* first = state->account().eulaAccepted()
            ? static_cast<QWidget*>(new WelcomeScreen(*state))
            : static_cast<QWidget*>(new EulaScreen(state->account()));
        navigator->replaceAll(first, pageRoute(QStringLiteral("afterWipe")));
    }
    if (host)
        messengerBrandSnack(host, deleted, SnackKind::success);
}

} // namespace

// Builds a sheet with a grab bar, a heading and one button per tile, in the order given. Returns
// null when no sheet could be shown; otherwise the caller may use the route, but the tiles work
// without it.
SheetRoute* showTileSheet(
    QWidget* context, const QString& title, const QList<SheetTile>& tiles, const QString& name)
{
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 6);
    column->setSpacing(0);
    column->addWidget(new GrabBar);
    auto* heading = new ThemedLabel(title, quorvelFont(15, 900), Tone::primary, Qt::AlignCenter);
    heading->setWordWrap(false);
    heading->setObjectName(QStringLiteral("sheetTitle"));
    column->addWidget(heading);
    column->addSpacing(6);
    // Kept in the same order as tiles, so that one index pairs a button with its action once the
    // route exists.
    QList<TileButton*> buttons;
    for (const SheetTile& tile : tiles) {
        auto* button = new TileButton(tile);
        column->addWidget(button);
        buttons.append(button);
    }
    auto* outer = new QWidget;
    auto* wrap = new QVBoxLayout(outer);
    wrap->setContentsMargins(12, 0, 12, 12);
    auto* card = new GlassCard(body, QMargins(0, 4, 0, 4), 22);
    card->setOpaque(true);
    wrap->addWidget(card);
    SheetOptions options;
    // The sheet itself is left unfilled, so only the inset card is visible.
    options.fill = QColor(Qt::transparent);
    options.name = name;
    SheetRoute* route = showSheet(context, outer, options);
    if (!route)
        return nullptr;
    for (int i = 0; i < tiles.size(); ++i) {
        // The action is copied into the handler, because the caller's list of tiles is usually
        // gone by the time a button is clicked.
        QObject::connect(buttons[i], &QAbstractButton::clicked, route, [route, run = tiles[i].run] {
            // The sheet closes first; the action runs once this tap is handled.
            route->close();
            // A tile without an action merely closes the sheet.
            if (run)
                afterThisEvent(route->navigator(), run);
        });
    }
    return route;
}

// Shows a one-field text dialog and returns its route, or null when none could be shown. Saving
// closes the route with the text exactly as typed, so trimming and checking for empty input are up
// to the caller; cancelling closes it without a value.
DialogRoute* showTextDialog(QWidget* context, const TextQuestion& question)
{
    const QuorvelTheme& theme = QuorvelTheme::of(context);
    auto* content = new QWidget;
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(14);
    auto* title = new QLabel(question.title);
    title->setObjectName(QStringLiteral("dialogTitle"));
    title->setFont(theme.dialogTitle);
    layout->addWidget(title);
    QWidget* field = nullptr;
    // Hides which kind of field was built: the save button and the Enter key read the text through
    // this one function.
    std::function<QString()> read;
    if (question.multiLine) {
        auto* edit = new QPlainTextEdit(question.text);
        edit->setObjectName(QStringLiteral("field"));
        edit->setPlaceholderText(question.hint);
        // Tall enough for three lines plus 16 pixels: with a line spacing of 18 that makes 70.
        edit->setFixedHeight(QFontMetrics(edit->font()).lineSpacing() * 3 + 16);
        if (question.maxLength > 0) {
            // Typing past the limit is refused: the text is cut back at once.
            QObject::connect(edit, &QPlainTextEdit::textChanged, edit, [edit, max = question.maxLength] {
                const QString text = edit->toPlainText();
                // Setting the text emits textChanged again, but the text then fits and the nested
                // call stops here. With a limit of 5, "abcdef" becomes "abcde".
                if (text.size() > max) {
                    edit->setPlainText(text.left(max));
                    // Replacing the text puts the cursor at the start, so it is moved back to the
                    // end for typing to go on.
                    edit->moveCursor(QTextCursor::End);
                }
            });
        }
        read = [edit] { return edit->toPlainText(); };
        field = edit;
    } else {
        auto* edit = new QLineEdit(question.text);
        edit->setObjectName(QStringLiteral("field"));
        edit->setPlaceholderText(question.hint);
        // A limit of zero or less means no limit, for both kinds of field.
        if (question.maxLength > 0)
            edit->setMaxLength(question.maxLength);
        read = [edit] { return edit->text(); };
        field = edit;
    }
    layout->addWidget(field);
    QLabel* counter = nullptr;
    // Only a multi-line field with a limit shows how much of it is used.
    if (question.maxLength > 0 && question.multiLine) {
        counter = new QLabel;
        counter->setObjectName(QStringLiteral("counter"));
        counter->setAlignment(Qt::AlignRight);
        auto* edit = static_cast<QPlainTextEdit*>(field);
        const auto update = [counter, edit, max = question.maxLength] {
            counter->setText(QStringLiteral("%1/%2").arg(edit->toPlainText().size()).arg(max));
        };
        // Run once by hand, since no textChanged comes for the text the field was created with.
        update();
        // Connected after the handler that cuts the text, and it reads the field anew each time,
        // so an overlong entry ends up counted as its shortened form.
        QObject::connect(edit, &QPlainTextEdit::textChanged, counter, update);
        layout->addWidget(counter);
    }
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    const L10n l10n = L10n::of(context);
    auto* cancel = new QPushButton(l10n.t("cancel"));
    cancel->setObjectName(QStringLiteral("cancelButton"));
    cancel->setFlat(true);
    auto* save = new QPushButton(l10n.t("dialog_save"));
    save->setObjectName(QStringLiteral("saveButton"));
    save->setFlat(true);
    buttons->addWidget(cancel);
    buttons->addWidget(save);
    layout->addLayout(buttons);
    DialogOptions options;
    options.name = question.name;
    DialogRoute* route = showDialog(context, content, options);
    if (!route)
        return nullptr;
    QObject::connect(cancel, &QPushButton::clicked, route, [route] { route->close(); });
    QObject::connect(save, &QPushButton::clicked, route, [route, read] { route->close(read()); });
    if (auto* line = qobject_cast<QLineEdit*>(field))
        QObject::connect(line, &QLineEdit::returnPressed, route, [route, read] { route->close(read()); });
    else
        new EnterRuns(field, [route = QPointer<DialogRoute>(route), read] {
            // This function belongs to the field's event filter and not to the route, so unlike
            // the connections above it does not end with the route and must test for it.
            if (route)
                route->close(read());
        });
    field->setFocus();
    return route;
}

// Opens the actions of one chat. Groups get their own sheet, and a contact without an account id
// gets none. The archived and blocked flags come from the caller and choose the tiles as well as
// what the archive tile does.
void showActions(QWidget* context, AppState& state, const QString& contactId, bool archived, bool blocked)
{
    const Conversation* conversation = findConversation(state, contactId);
    if (!conversation)
        return;
    if (conversation->group || conversation->contact.isGroup()) {
        groupsheets::showGroupActions(context, state, contactId);
        return;
    }
    if (!conversation->contact.accountId)
        return;
    // Archiving and blocking go by account id, while muting, renaming, exporting and deleting go
    // by contact id, so the tiles capture whichever they need.
    const QString account = *conversation->contact.accountId;
    const QString title = homelocal::contactDisplayLocal(state, conversation->contact);
    const bool muted = homelocal::isMutedChatLocal(state, contactId);
    // The tiles run after this function has returned, when the screen may have closed; those that
    // open something more test this guard first.
    QPointer<QWidget> guard = context;
    AppState* s = &state;
    QList<SheetTile> tiles;
    for (const chatrow::Tile& tile : chatrow::chatActionTiles(archived, blocked, muted, L10n::of(context))) {
        std::function<void()> run;
        switch (tile.id) {
        case chatrow::ChatTile::rename:
            run = [guard, s, contactId] {
                if (guard)
                    showRenameDialog(guard, *s, contactId);
            };
            break;
        case chatrow::ChatTile::mute:
            // Needs no guard: muting touches only the state and shows nothing. The same holds for
            // archiving.
            run = [s, contactId] { homelocal::toggleMuteLocal(*s, contactId); };
            break;
        case chatrow::ChatTile::archive:
            // Turns round the flag the sheet was opened with: a chat shown as archived is taken
            // out of the archive, another is put in.
            run = [s, account, archived] { homelocal::setArchivedLocal(*s, account, !archived); };
            break;
        case chatrow::ChatTile::exportChat:
            run = [guard, s, contactId] {
                if (guard)
                    showExport(guard, *s, contactId);
            };
            break;
        case chatrow::ChatTile::block:
            // One sheet serves blocking and unblocking, wholly or in part.
            run = [guard, s, account] {
                if (guard)
                    showBlockSheet(guard, *s, account);
            };
            break;
        case chatrow::ChatTile::remove:
            run = [guard, s, contactId] {
                if (guard)
                    deleteWithQuestion(guard, *s, contactId);
            };
            break;
        }
        // The tile always carries a glyph chosen for its current state, so the icon stays empty
        // and TileButton draws the glyph.
        tiles.append({tile.label, tile.danger, run, chatrow::tileGlyph(tile.id, archived, blocked, muted),
            std::nullopt});
    }
    showTileSheet(context, title, tiles, QStringLiteral("chatActions"));
}

// Carries out the action a swipe was resolved to. The chat is looked up first, so a swipe on one
// that has since gone does nothing.
void runSwipe(QWidget* context, AppState& state, const QString& contactId, chatrow::SwipeAction action)
{
    const Conversation* conversation = findConversation(state, contactId);
    if (!conversation)
        return;
    const std::optional<QString> account = conversation->contact.accountId;
    switch (action) {
    case chatrow::SwipeAction::none:
        return;
    // Only asks: the chat stays in the list unless the user confirms.
    case chatrow::SwipeAction::askDelete:
        deleteWithQuestion(context, state, contactId);
        return;
    case chatrow::SwipeAction::unblock:
        // Unblocking, like archiving below, needs an account id; for a chat without one the swipe
        // has no effect.
        if (account)
            homelocal::setBlockedLocal(state, *account, false);
        return;
    case chatrow::SwipeAction::archive:
    case chatrow::SwipeAction::unarchive:
        // One call serves both directions: the comparison gives true for archive and false for
        // unarchive.
        if (account)
            homelocal::setArchivedLocal(state, *account, action == chatrow::SwipeAction::archive);
        return;
    }
}

void deleteWithQuestion(QWidget* context, AppState& state, const QString& contactId)
{
    // A QCoro task starts running at once, so the question is already on its way when the task is
    // handed over. This function does not wait for the answer.
    auto task = deleteFlow(context, &state, contactId);
    runOnState(state, std::move(task));
}

// Returns before the user has answered. An unknown contact id is harmless: renameFlow() looks the
// chat up and ends without a dialog.
void showRenameDialog(QWidget* context, AppState& state, const QString& contactId)
{
    auto task = renameFlow(context, &state, contactId);
    runOnState(state, std::move(task));
}

// Returns while the format sheet is still open; the export and any failure message come later,
// from within exportFlow().
void showExport(QWidget* context, AppState& state, const QString& contactId)
{
    auto task = exportFlow(context, &state, contactId);
    runOnState(state, std::move(task));
}

void showAvatar(QWidget* context, AppState& state, const QString& contactId, const QColor& color)
{
    const Conversation* conversation = findConversation(state, contactId);
    if (!conversation)
        return;
    // A group has no account id, so it never has a picture here.
    std::optional<QString> path = homelocal::peerAvatarPathForLocal(state, conversation->contact.accountId);
    // A path may be recorded for a picture that is no longer on disk. It is dropped here, so the
    // viewer is given no path, just the initials and the colour.
    if (path && !QFileInfo::exists(*path))
        path.reset();
    ProfilePicViewer::open(context, path, homelocal::contactInitialsLocal(state, conversation->contact),
        homelocal::contactDisplayLocal(state, conversation->contact), color);
}

void showAddContact(QWidget* context)
{
    // Does nothing when the widget lies outside any AppScope, since the sheet cannot work without
    // the state.
    if (AppState* state = AppScope::maybeOf(context))
        addcontact::showAddContactSheet(context, *state);
}

void showComposeMenu(QWidget* context)
{
    // The sheet can outlive the widget that opened it, so both tiles test this guard before using
    // it.
    QPointer<QWidget> guard = context;
    const L10n l10n = L10n::of(context);
    QList<SheetTile> tiles;
    tiles.append({l10n.t("new_group"), false,
        [guard] {
            if (!guard)
                return;
            // The state is looked up when the tile is tapped, not when the menu opens, and the
            // page is only created once it has been found.
            if (AppState* state = AppScope::maybeOf(guard))
                HomeScreen::openPage(guard, new CreateGroupScreen(*state), QStringLiteral("createGroup"));
        },
        std::nullopt, Icon::group, l10n.t("compose_group_sub"), QStringLiteral("New group")});
    // Goes through showAddContact(), so this tile and other callers share the same lookup of the
    // state.
    tiles.append({l10n.t("add_contact"), false,
        [guard] {
            if (guard)
                showAddContact(guard);
        },
        std::nullopt, Icon::person, l10n.t("compose_contact_sub"), QStringLiteral("Add contact")});
    showTileSheet(context, QString(), tiles, QStringLiteral("compose"));
}

// Nothing is deleted by this call itself: wipeFlow() first asks, and a no or a dismissed dialog
// leaves the identity untouched.
void confirmWipe(QWidget* context, AppState& state)
{
    auto task = wipeFlow(context, &state);
    runOnState(state, std::move(task));
}

} // namespace chatrowactions
