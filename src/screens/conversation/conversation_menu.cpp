/*
 * Builds the popup menu of one conversation and carries out the item chosen in it. The values from
 * chatMenuItems become entries in show, and the picked value goes to run, which starts the
 * matching flow, so both functions must know the same strings. Each looks the conversation up by
 * id for itself, and the account found by peerOf decides which person-only actions apply. Rename,
 * clear and delete are coroutines that wait for a dialog, while report and ringtone act from the
 * rows of a sheet. Code that needs the screen after such a wait holds it in a QPointer and tests
 * it first.
 */
#include "screens/conversation/conversation_menu.h"

#include "app/dialog_host.h"
#include "app/navigator.h"
#include "app/sheet_host.h"
#include "calls/ring_player.h"
#include "l10n/l10n.h"
#include "models/conversation.h"
#include "screens/chats/chat_row_actions.h"
#include "screens/conversation/block_sheet.h"
#include "screens/conversation/chat_search.h"
#include "screens/conversation/conversation_actions.h"
#include "screens/conversation/conversation_models.h"
#include "screens/conversation/conversation_screen.h"
#include "screens/conversation/conversation_timers.h"
#include "screens/conversation/safety_number_screen.h"
#include "screens/screen_parts.h"
#include "state/app_state.h"
#include "state/call_glue.h"
#include "state/groups/group_book.h"
#include "state/messaging/conversation_book.h"
#include "state/sessions/trust_center.h"
#include "theme/quorvel_theme.h"
#include "widgets/common.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace conversationmenu {

namespace {

// Marks a protection that is switched on: the protect item, or a running disappearing timer. The
// low three bytes are the colour, here red 0, green 229, blue 160.
const QColor kSecureGreen(0xFF00E5A0);
// Used for reporting, deleting and blocking. Clearing keeps the default colour, and so does the
// block item once it offers to lift a block.
const QColor kDanger(0xFFF04455);

// Linear search by contact id. Null means that no conversation has this id, and both show and run
// then stop without doing anything.
const Conversation* find(const AppState& app, const QString& id)
{
    for (const Conversation& c : app.conversations().all()) {
        if (c.contact.id == id)
            return &c;
    }
    return nullptr;
}

// The account behind a one-to-one chat. Groups, demo contacts and contacts whose account id is
// absent or empty give nullopt, so a caller holding a value can use it without a further check for
// emptiness.
std::optional<QString> peerOf(const Conversation& c)
{
    if (c.contact.isGroup() || c.contact.demo || !c.contact.accountId || c.contact.accountId->isEmpty())
        return std::nullopt;
    return c.contact.accountId;
}

// The id and nickname are taken by value because the coroutine goes on after run has returned,
// when references to its arguments could dangle.
QCoro::Task<void> renameFlow(QPointer<QWidget> screen, AppState* app, QString id, QString nickname)
{
    const L10n l10n = L10n::of(screen);
    chatrowactions::TextQuestion question;
    question.title = l10n.t("action_edit_name");
    question.text = nickname;
    question.hint = l10n.t("contact_name_hint");
    question.capitalizeWords = true;
    question.name = QStringLiteral("renameContact");
    DialogRoute* route = chatrowactions::showTextDialog(screen, question);
    if (!route)
        co_return;
    const QVariant answer = co_await route->result();
    const QString text = answer.toString().trimmed();
    // An invalid answer means that no text was given. Trimming comes first, so "  Ann " is stored
    // as "Ann" and a name of spaces only leaves the old one in place.
    if (!screen || !answer.isValid() || text.isEmpty())
        co_return;
    auto renaming = app->conversations().renameContact(id, text);
    co_await std::move(renaming);
    // The screen is tested a second time because it may have been destroyed during the renaming;
    // the new name is kept either way and only the notice is dropped.
    if (screen)
        showQuorvelSnack(
            screen, L10n::of(screen).t("renamed_to").arg(L10n::isolate(text)), SnackKind::success);
}

// One flow for two actions: deleting selects the wording, the dialog's name and the operation,
// while the question and its handling stay the same.
QCoro::Task<void> confirmFlow(QPointer<QWidget> screen, AppState* app, QString id, bool deleting)
{
    const L10n l10n = L10n::of(screen);
    ConfirmQuestion question;
    question.title = l10n.t(deleting ? "delete_chat" : "clear_chat");
    question.body = l10n.t(deleting ? "delete_chat_confirm" : "clear_chat_confirm");
    question.confirmLabel = question.title;
    question.cancelLabel = l10n.t("cancel");
    question.destructive = true;
    question.name = deleting ? QStringLiteral("deleteChat") : QStringLiteral("clearChat");
    // The navigator is taken before asking: the screen may be gone once the answer comes.
    QPointer<Navigator> navigator = Navigator::of(screen);
    DialogRoute* route = showConfirmDialog(screen, question);
    if (!route)
        co_return;
    const QVariant answer = co_await route->result();
    // An invalid QVariant converts to false, so a dialog that ends without an answer counts as a
    // refusal.
    if (!answer.toBool())
        co_return;
    // Clearing needs only the app state, so it goes ahead even when the screen has gone in the
    // meantime, and an open chat page stays open.
    if (!deleting) {
        app->conversations().clearChat(id);
        co_return;
    }
    auto removing = app->conversations().deleteConversation(id);
    co_await std::move(removing);
    if (!screen || !navigator)
        co_return;
    // The route is found by its page instead of taking the topmost one, since something else may
    // lie above the chat by now. The loop ends right after close, which may change the navigator's
    // routes.
    for (Route* r : navigator->routes()) {
        if (r->page() == screen) {
            r->close();
            break;
        }
    }
}

// A sheet's title with its note below.
void addSheetHeading(QVBoxLayout* column, const QString& text, const QString& noteText)
{
    auto* title = new ThemedLabel(text, quorvelFont(17, 800), Tone::primary);
    title->setContentsMargins(20, 4, 20, 4);
    column->addWidget(title);
    auto* note = new ThemedLabel(noteText, quorvelFont(13), Tone::muted);
    note->setWordWrap(true);
    note->setContentsMargins(20, 0, 20, 8);
    column->addWidget(note);
}

// Builds one row per reason; a tap closes the sheet, files the report and confirms it on the
// screen below.
void reportFlow(QWidget* screen, AppState& app, const QString& account)
{
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("reportSheet"));
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 4, 0, 12);
    column->setSpacing(2);
    const L10n l10n = L10n::of(screen);
    addSheetHeading(column, l10n.t("report_title"), l10n.t("report_body"));
    SheetOptions options;
    options.topRadius = 22;
    options.name = QStringLiteral("reportSheet");
    // The rows are connected before the sheet exists, so they share this holder, which is filled
    // by the last statement. The inner QPointer turns null if the route is destroyed first.
    auto route = std::make_shared<QPointer<SheetRoute>>();
    QPointer<QWidget> context(screen);
    AppState* state = &app;
    // The reason is kept in English; the row says it in the reader's language.
    static const std::pair<const char*, const char*> kReasons[] = {{"Spam or scam", "report_spam"},
        {"Harassment or bullying", "report_harassment"}, {"Inappropriate content", "report_inappropriate"},
        {"Impersonation", "report_impersonation"}, {"Something else", "report_other"}};
    for (const auto& [reason, key] : kReasons) {
        auto* row = new QPushButton(l10n.t(key));
        row->setObjectName(QString::fromUtf8(reason));
        row->setFlat(true);
        row->setFixedHeight(48);
        row->setStyleSheet(QStringLiteral("text-align: left; padding-left: 20px;"));
        // With content as the context object, the connection ends when the sheet's content is
        // destroyed. The account is copied into the lambda because the reference belongs to the
        // caller, while reason points to a literal and stays valid.
        QObject::connect(
            row, &QAbstractButton::clicked, content, [route, context, state, account, reason = reason] {
                if (*route)
                    (*route)->close();
                state->trust().reportContact(account, QString::fromUtf8(reason));
                if (context)
                    showQuorvelSnack(context, L10n::of(context).t("report_done"), SnackKind::success);
            });
        column->addWidget(row);
    }
    *route = showSheet(screen, content, options);
}

// The player is passed as a shared pointer by value, so it survives while the coroutine is
// suspended, even if the sheet is closed meanwhile.
QCoro::Task<void> previewRingtone(std::shared_ptr<RingPlayer> player, QString id)
{
    // A preview that cannot play is simply not heard.
    try {
        // Stopping first lets a tap on another tone replace the one being heard. The id becomes
        // part of the file name: "chime" plays audio/ring_chime.wav.
        co_await player->stop();
        co_await player->play(QStringLiteral("audio/ring_") + id + QStringLiteral(".wav"));
    } catch (...) {
    }
}

// The contact's ringtone: one row per tone with a radio mark on the current one; a tap stores the
// choice and moves the mark while the sheet stays open.
void ringtoneFlow(QWidget* screen, AppState& app, const QString& account)
{
    // The first string is the id that gets stored and names the sound file, the second is the key
    // of the translated label. Changing an id would orphan choices already stored under it.
    static const std::pair<const char*, const char*> kTones[] = {{"default", "tone_default"},
        {"pulse", "tone_pulse"}, {"chime", "tone_chime"}, {"rise", "tone_rise"}, {"ripple", "tone_ripple"}};
    const L10n l10n = L10n::of(screen);
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("ringtoneSheet"));
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 4, 0, 12);
    column->setSpacing(2);
    addSheetHeading(column, l10n.t("ringtone_title"), l10n.t("ringtone_body"));

    // The preview player lives as long as the sheet's content.
    auto player = std::make_shared<QtRingPlayer>();
    AppState* state = &app;
    QList<QPushButton*> rows;
    // Reads the stored choice anew at each call, so a mark drawn after a tap shows the new tone. A
    // contact with no entry, or an empty one, counts as "default".
    const auto current = [state, account] {
        const QString name = state->calls().contactRingtones().valueOr(account, QString());
        return name.isEmpty() ? QStringLiteral("default") : name;
    };
    // Adds a row if one is given, then redraws the marks of all rows so far; null only redraws.
    // The list is behind a shared pointer because each click handler holds its own copy of this
    // lambda: the "default" row's copy is made while the list is still empty, yet must reach the
    // rows added later.
    const auto mark = [rows = std::make_shared<QList<QPushButton*>>(), current](QPushButton* add) {
        if (add)
            rows->append(add);
        for (QPushButton* row : *rows) {
            const bool on = row->property("tone").toString() == current();
            // A checkable button toggles itself when clicked, so tapping the current tone would
            // uncheck it; setting the state from the stored choice restores it.
            row->setChecked(on);
            // The mark is part of the text, so the whole text is rebuilt from the label property
            // instead of being added to what the row already shows.
            row->setText(QString(on ? QChar(0x25C9) : QChar(0x25CB)) + QStringLiteral("  ")
                + row->property("label").toString());
        }
    };
    for (const auto& [id, label] : kTones) {
        auto* line = new QHBoxLayout;
        line->setContentsMargins(0, 0, 12, 0);
        auto* row = new QPushButton;
        row->setObjectName(QStringLiteral("ringtone:") + QString::fromLatin1(id));
        row->setProperty("tone", QString::fromLatin1(id));
        row->setProperty("label", l10n.t(label));
        row->setCheckable(true);
        row->setFlat(true);
        row->setFixedHeight(48);
        row->setStyleSheet(QStringLiteral("text-align: left; padding-left: 20px;"));
        line->addWidget(row, 1);
        const QString tone = QString::fromLatin1(id);
        QObject::connect(row, &QAbstractButton::clicked, content, [state, account, tone, mark] {
            state->calls().setContactRingtone(account, tone);
            mark(nullptr);
        });
        // The default tone gets no preview button; its row consists of the choice alone.
        if (tone != QLatin1String("default")) {
            auto* play = new GlyphButton(ChatGlyph::play, 36, 18, false);
            play->setObjectName(QStringLiteral("preview:") + tone);
            QObject::connect(play, &QAbstractButton::clicked, content,
                [state, player, tone] { runOnState(*state, previewRingtone(player, tone)); });
            line->addWidget(play);
        }
        column->addLayout(line);
        // The row was created without text and receives its label and mark here, so this call
        // cannot be left out.
        mark(row);
    }
    SheetOptions options;
    options.topRadius = 22;
    options.name = QStringLiteral("ringtoneSheet");
    showSheet(screen, content, options);
}

} // namespace

// Returns the open menu's route, or null when the conversation is unknown or no popup was opened.
// The outcome arrives later through onResult.
PopupMenuRoute* show(QWidget* screen, AppState& app, const QString& conversationId, QPoint globalPosition)
{
    const Conversation* c = find(app, conversationId);
    if (!c)
        return nullptr;
    const std::optional<QString> peer = peerOf(*c);
    const L10n l10n = L10n::of(screen);
    // Zero means that messages do not disappear; a value above zero selects the filled icon and
    // the green colour below.
    const qint64 timer = app.conversations().disappearForId(conversationId);
    // Any block, whole or in part, is offered for lifting: the same sheet does both.
    const bool blocked = peer && (app.trust().isBlocked(peer) || app.trust().flagsFor(*peer) != 0);
    QList<PopupMenuEntry> entries;
    // chatMenuItems decides which items appear and in what order; this loop only dresses them. A
    // value without a branch here is left out of the menu, so a new item needs a branch both here
    // and in run.
    for (const QString& value :
        conversation::chatMenuItems(peer.has_value(), app.groups().canSetDisappear(conversationId))) {
        if (value == QLatin1String("rename"))
            entries << PopupMenuEntry{value, l10n.t("action_edit_name"), ChatGlyph::edit, std::nullopt};
        else if (value == QLatin1String("search"))
            entries << PopupMenuEntry{value, l10n.t("menu_search_chat"), ChatGlyph::search, std::nullopt};
        else if (value == QLatin1String("block"))
            entries << PopupMenuEntry{value, conversation::blockItemLabel(blocked, l10n),
                blocked ? ChatGlyph::personRemove : ChatGlyph::block,
                blocked ? std::nullopt : std::optional<QColor>(kDanger)};
        else if (value == QLatin1String("report"))
            entries << PopupMenuEntry{value, l10n.t("menu_report"), ChatGlyph::shield, kDanger};
        else if (value == QLatin1String("verify"))
            entries << PopupMenuEntry{value, l10n.t("menu_verify"), ChatGlyph::shield, std::nullopt};
        else if (value == QLatin1String("protect"))
            entries << PopupMenuEntry{value,
                conversation::protectItemLabel(app.trust().isProtectedByMe(peer), l10n), ChatGlyph::shield,
                app.trust().isProtectedByMe(peer) ? std::optional<QColor>(kSecureGreen) : std::nullopt};
        else if (value == QLatin1String("disappear"))
            entries << PopupMenuEntry{value,
                conversation::disappearItemLabel(timer, conversation::timerLabel(timer, l10n), l10n),
                timer > 0 ? ChatGlyph::timerFilled : ChatGlyph::timer,
                timer > 0 ? std::optional<QColor>(kSecureGreen) : std::nullopt};
        else if (value == QLatin1String("ringtone"))
            entries << PopupMenuEntry{value, l10n.t("ringtone_title"), ChatGlyph::musicNote, std::nullopt};
        else if (value == QLatin1String("clear"))
            entries << PopupMenuEntry{value, l10n.t("clear_chat"), ChatGlyph::deleteSweep, std::nullopt};
        else if (value == QLatin1String("delete"))
            entries << PopupMenuEntry{value, l10n.t("delete_chat"), ChatGlyph::deleteBin, kDanger};
    }
    PopupMenuRoute* route = showPopupMenu(screen, globalPosition, entries, QStringLiteral("chatMenu"));
    if (!route)
        return nullptr;
    QPointer<QWidget> context(screen);
    AppState* state = &app;
    // Captures the id, not the conversation pointer: the list may change while the menu is open,
    // and run searches it again. An invalid value means that nothing was chosen.
    route->onResult([context, state, conversationId](const QVariant& value) {
        if (context && value.isValid())
            run(context, *state, conversationId, value.toString());
    });
    return route;
}

// Branches that act on a person also require peer, so for a group or demo chat those values fall
// through and do nothing. Rename, search, disappear, clear and delete work without an account.
void run(QWidget* screen, AppState& app, const QString& conversationId, const QString& value)
{
    const Conversation* c = find(app, conversationId);
    if (!c)
        return;
    const std::optional<QString> peer = peerOf(*c);
    if (value == QLatin1String("rename")) {
        runOnState(app, renameFlow(screen, &app, conversationId, c->contact.nickname));
    } else if (value == QLatin1String("search")) {
        chatsearch::showSearchSheet(screen, app, conversationId);
    } else if (value == QLatin1String("block") && peer) {
        // The same sheet blocks and unblocks.
        showBlockSheet(screen, app, *peer);
    } else if (value == QLatin1String("verify") && peer) {
        if (Navigator* navigator = Navigator::of(screen))
            navigator->push(
                new SafetyNumberScreen(app, conversationId), pageRoute(QStringLiteral("safetyNumber")));
    } else if (value == QLatin1String("report") && peer) {
        reportFlow(screen, app, *peer);
    } else if (value == QLatin1String("protect") && peer) {
        // The new state is the opposite of the current one, read at the moment of the tap, and the
        // notice reports that same value. The state is read by account but set by conversation id.
        const bool on = !app.trust().isProtectedByMe(peer);
        app.trust().setProtectOutgoing(conversationId, on);
        showQuorvelSnack(screen, conversation::protectSnack(on, L10n::of(screen)));
    } else if (value == QLatin1String("ringtone") && peer) {
        ringtoneFlow(screen, app, *peer);
    } else if (value == QLatin1String("disappear")) {
        conversationsheets::showDisappearingSheet(screen, app, conversationId);
    } else if (value == QLatin1String("clear") || value == QLatin1String("delete")) {
        runOnState(app, confirmFlow(screen, &app, conversationId, value == QLatin1String("delete")));
    }
}

} // namespace conversationmenu
