/*
 * Adds contacts from a typed invite or handle or from a scanned code, and gives out the user's own
 * invite as a code, a link or a picture. The functions in addcontact work without the sheet:
 * planAdd() decides what the typed fields mean, and others build, save or share the invite. The
 * sheet shows the own code and starts addFlow() or scanFlow(), coroutines that may outlast it and
 * therefore hold QPointers and check them after waiting. Their messages appear on the page
 * beneath, which remains when the sheet closes.
 */
#include "screens/chats/add_contact_sheet.h"

#include "app/dialog_host.h"
#include "app/link_handler.h"
#include "app/navigator.h"
#include "app/sheet_host.h"
#include "app/state_texts.h"
#include "crypto/quorvel_invite.h"
#include "l10n/l10n.h"
#include "models/conversation.h"
#include "screens/chats/home_screen.h"
#include "screens/conversation/conversation_actions.h"
#include "screens/devices/scan_screen.h"
#include "screens/screen_changes.h"
#include "screens/screen_parts.h"
#include "state/account/account.h"
#include "state/app_state.h"
#include "state/messaging/conversation_book.h"
#include "state/relay_link.h"
#include "state/state_core.h"
#include "state/state_text.h"
#include "theme/quorvel_theme.h"
#include "widgets/chat_glyphs.h"
#include "widgets/common.h"
#include "widgets/gradient_buttons.h"
#include "widgets/gradient_primitives.h"
#include "widgets/quorvel_qr.h"

#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QSaveFile>
#include <QStackedLayout>
#include <QStandardPaths>
#include <QVBoxLayout>

// ---- Rules

namespace addcontact {

namespace {

// None on this desktop unless one is set: the share then offers "Copy link" and "Save image…".
ShareHandler& shareHandler()
{
    static ShareHandler handler;
    return handler;
}

// Opens the save dialog without blocking; the path arrives later through `chosen`, which is not
// called at all when the dialog is cancelled. The dialog deletes itself on closing, and the stored
// callback goes with it.
void chooseWithDialog(QWidget* context, const QString& suggested, std::function<void(const QString&)> chosen)
{
    auto* dialog = new QFileDialog(context, L10n::of(context).t("share_save_image"), suggested,
        L10n::of(context).t("png_filter").arg(QStringLiteral("*.png")));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    // A name typed without an ending gets one: "invite" is saved as "invite.png".
    dialog->setDefaultSuffix(QStringLiteral("png"));
    QObject::connect(dialog, &QFileDialog::fileSelected, dialog,
        [chosen = std::move(chosen)](const QString& path) { chosen(path); });
    dialog->open();
}

// Starts out with the file dialog and is never empty, since setSavePathChooser() puts the dialog
// back when it is given an empty chooser. share() can therefore call it without a check.
SavePathChooser& savePathChooser()
{
    static SavePathChooser chooser = chooseWithDialog;
    return chooser;
}

} // namespace

// Decides from the mode and the trimmed fields alone, and changes nothing. Without the relay each
// handle gives a local plan, so "  bob " becomes a local "bob"; connected, the text must parse as
// an invite or the plan is a refusal. The state can still refuse a plan when addFlow() carries it
// out.
AddPlan planAdd(bool connectedMode, const QString& handleField, const QString& labelField)
{
    AddPlan plan;
    plan.label = labelField.trimmed();
    plan.handle = handleField.trimmed();
    if (!connectedMode) {
        plan.kind = AddPlan::Kind::local;
        return plan;
    }
    plan.invite = QuorvelInvite::tryParse(plan.handle);
    // The invite is set exactly when the kind is fromInvite, which is what lets addFlow()
    // dereference it without another check.
    plan.kind = plan.invite ? AddPlan::Kind::fromInvite : AddPlan::Kind::refuse;
    return plan;
}

// Turns the app link into the web form for other people. A link that does not parse is returned as
// it is, so there is always something to share.
QString shareLink(const QString& appLink)
{
    const std::optional<QuorvelInvite> invite = QuorvelInvite::tryParse(appLink);
    return invite ? invite->toWebUri() : appLink;
}

QString shareText(const QString& link)
{
    return QStringLiteral(
               "Add me on Quorvel \u2014 scan this QR from the app (Add Contact \u2192 Scan a code) "
               "or tap the link:\n")
        + link;
}

// Paints the code into a square picture with a white margin on all sides. An image 1000 px wide
// with a margin of 100 would leave 800 px for the code.
QImage inviteImage(const QString& appLink)
{
    QImage image(kInviteImageSide, kInviteImageSide, QImage::Format_RGB32);
    // A new QImage holds undefined pixels, so the fill is needed for the whole picture; it also
    // makes the light margin that scanners look for around a code.
    image.fill(Qt::white);
    QPainter painter(&image);
    const int side = kInviteImageSide - 2 * kInviteImageMargin;
    // Moves the origin to the inner corner, so that the clip and the code below can both start at
    // 0, 0.
    painter.translate(kInviteImageMargin, kInviteImageMargin);
    // The modules overlap by half a pixel so no seams show; the last ones must not reach the margin.
    painter.setClipRect(0, 0, side, side);
    paintQuorvelQr(painter, side, appLink, QColor(0xFF0A0B11u));
    // Ends the painting before the image is returned, so that no painter is still active on it.
    painter.end();
    return image;
}

// A handler also changes what the share button does: share() then passes the invite to it instead
// of opening its menu. An empty one brings the menu back.
void setShareHandler(ShareHandler handler)
{
    shareHandler() = std::move(handler);
}

void setSavePathChooser(SavePathChooser chooser)
{
    savePathChooser() = chooser ? std::move(chooser) : SavePathChooser(chooseWithDialog);
}

// Encodes the picture in memory first, so a failed encoding never touches the target. The result
// tells whether the complete file is in place.
bool saveInviteImage(const QString& appLink, const QString& path)
{
    QByteArray png;
    {
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        if (!inviteImage(appLink).save(&buffer, "PNG"))
            return false;
    }
    QSaveFile file(path);
    // Each step runs only if the one before it succeeded. QSaveFile writes to a temporary file and
    // puts it in place at commit(), so after a failed or short write an older file of that name
    // stays as it was.
    return !png.isEmpty() && file.open(QIODevice::WriteOnly) && file.write(png) == png.size()
        && file.commit();
}

// The image and its link when the file can be written, else the text alone.
void shareInvite(const QString& appLink, const QString& tempDir)
{
    const QString text = shareText(shareLink(appLink));
    const QString subject = QString::fromUtf8(kShareSubject);
    QByteArray png;
    {
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        inviteImage(appLink).save(&buffer, "PNG");
    }
    // An empty tempDir means the system's own temporary folder. mkpath() below creates the folder
    // if needed and also succeeds when it already exists.
    const QString folder = tempDir.isEmpty() ? QDir::tempPath() : tempDir;
    // The name is fixed, so the next share into the same folder replaces the picture instead of
    // leaving one more behind.
    const QString path = QDir(folder).filePath(QString::fromLatin1(kInviteFileName));
    bool written = false;
    if (!png.isEmpty() && QDir().mkpath(folder)) {
        QSaveFile file(path);
        written = file.open(QIODevice::WriteOnly) && file.write(png) == png.size() && file.commit();
    }
    // The handler is called without a check: share() comes here only when one is set, and calling
    // an empty std::function throws. An empty path and type tell the handler that there is only
    // text.
    if (written)
        shareHandler()(path, QStringLiteral("image/png"), text, subject);
    else
        shareHandler()(QString(), QString(), text, subject);
}

} // namespace addcontact

// ---- AddContactSheet

namespace {

// A field in its box: the icon in the muted colour and a one-line field.
QWidget* fieldBox(QLineEdit* edit, Icon icon, const QString& hint)
{
    edit->setPlaceholderText(hint);
    styleBareField(edit, quorvelFont(15));
    auto* row = new QWidget;
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(10);
    line->addWidget(new ToneIcon(icon, Tone::muted, 18));
    line->addWidget(edit, 1);
    return new EntryBox(row, QMargins(14, 10, 14, 10));
}

// The own code: a white tile with the code, or the hint while there is no invite.
class QrHint : public QWidget {
public:
    // Takes the same 184 px square as QrTile, so the sheet does not shift when the stack changes
    // between hint and code.
    explicit QrHint(const L10n& l10n)
    {
        setFixedSize(168 + 16, 168 + 16);
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(18, 18, 18, 18);
        auto* text
            = new ThemedLabel(l10n.t("pairing_needs_relay"), quorvelFont(13), Tone::muted, Qt::AlignCenter);
        text->setObjectName(QStringLiteral("qrHint"));
        text->setWordWrap(true);
        layout->addWidget(text);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QuorvelTokens& tokens = QuorvelTokens::of(this);
        p.setPen(QPen(tokens.hairline, 1));
        p.setBrush(tokens.raised);
        // Drawn 8.5 px in, which leaves a box of 184 - 17 = 167 px, about the size of the code it
        // stands for. The half pixel puts the 1 px outline on whole pixels and keeps it sharp.
        p.drawRoundedRect(QRectF(rect()).adjusted(8.5, 8.5, -8.5, -8.5), 18, 18);
    }
};

// White in every theme, because the dark modules need a light ground to be read. 8 + 168 + 8 px
// make up the 184.
class QrTile : public QWidget {
public:
    explicit QrTile(QWidget* qr)
    {
        setFixedSize(168 + 16, 168 + 16);
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(8, 8, 8, 8);
        layout->addWidget(qr, 0, Qt::AlignCenter);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::white);
        p.drawRoundedRect(QRectF(rect()), 18, 18);
    }
};

} // namespace

// `beneath` is the page the sheet opens over. It is held as a QPointer, since that page may go
// while the sheet or one of its flows is still there.
AddContactSheet::AddContactSheet(AppState& state, QPointer<QWidget> beneath)
    : _state(state)
    , _beneath(std::move(beneath))
{
    setObjectName(QStringLiteral("AddContactSheet"));
    // Taken from the page beneath, as the sheet has no parent yet while it is being built.
    const L10n l10n = L10n::of(_beneath);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 4, 20, 20);
    column->setSpacing(12);
    auto* title = new ThemedLabel(l10n.t("connect_title"), quorvelFont(20, 800), Tone::primary);
    title->setObjectName(QStringLiteral("title"));
    column->addWidget(title);
    auto* body = new ThemedLabel(l10n.t("connect_body"), quorvelFont(14), Tone::secondary);
    body->setWordWrap(true);
    column->addWidget(body);

    // Starts without data; refresh() sets the invite as soon as there is one.
    _qr = new QuorvelQr(QString(), 168, QColor(0xFF0A0B11u));
    auto* tileHolder = new QWidget;
    _qrStack = new QStackedLayout(tileHolder);
    // The order counts: refresh() picks index 0 for the hint and index 1 for the code.
    _qrStack->addWidget(new QrHint(l10n));
    _qrStack->addWidget(new QrTile(_qr));
    tileHolder->setFixedSize(168 + 16, 168 + 16);
    _qrTile = tileHolder;
    _qrTile->setObjectName(QStringLiteral("myQr"));
    column->addWidget(tileHolder, 0, Qt::AlignCenter);
    column->addWidget(new ThemedLabel(l10n.t("your_code"), quorvelFont(12.5), Tone::muted, Qt::AlignCenter));

    auto* scanButton = new GradientOutlineButton(
        l10n.t("scan_code"), [this] { scan(); }, Icon::qrCode);
    // Object names stay the same in every language, unlike the button's text, so the widget can be
    // found by name.
    scanButton->setObjectName(QStringLiteral("Scan a code"));
    auto* shareButton = new GradientOutlineButton(
        l10n.t("share_invite"), [this] { share(); }, Icon::arrowForward);
    shareButton->setObjectName(QStringLiteral("Share invite"));
    _share = shareButton;
    auto* buttons = new QWidget;
    auto* buttonLine = new QHBoxLayout(buttons);
    buttonLine->setContentsMargins(0, 0, 0, 0);
    buttonLine->setSpacing(10);
    buttonLine->addWidget(scanButton, 1);
    buttonLine->addWidget(shareButton, 1);
    column->addWidget(buttons);

    // Connected, the field takes an invite or an account id (the relay knows no handles); only a
    // device without the relay adds a contact under a typed handle.
    auto* fieldTitle = new ThemedLabel(l10n.t(_state.relay().connectedMode() ? "or_by_link" : "or_by_handle"),
        quorvelFont(15, 700), Tone::primary);
    fieldTitle->setObjectName(QStringLiteral("fieldTitle"));
    column->addWidget(fieldTitle);
    _handle = new QLineEdit;
    _handle->setObjectName(QStringLiteral("handleField"));
    // The title and this hint are chosen once, while the sheet is built; add() asks for the mode
    // again at each press.
    column->addWidget(fieldBox(_handle, Icon::person,
        _state.relay().connectedMode() ? l10n.t("paste_account_id") : l10n.t("handle_field_hint")));
    _label = new QLineEdit;
    _label->setObjectName(QStringLiteral("labelField"));
    column->addWidget(fieldBox(_label, Icon::edit, l10n.t("contact_label_hint")));
    auto* addButton = new GradientButton(
        l10n.t("add_contact"), [this] { add(); }, false, std::nullopt, 56);
    addButton->setObjectName(QStringLiteral("addContact"));
    column->addWidget(addButton);
    // Enter in either field adds, as the button does.
    connect(_handle, &QLineEdit::returnPressed, this, &AddContactSheet::add);
    connect(_label, &QLineEdit::returnPressed, this, &AddContactSheet::add);
    column->addWidget(new SecureBadge(l10n.t("private_session")), 0, Qt::AlignCenter);

    _changes = _state.changes().subscribe(
        screenchanges::addContact(), [this](const StateChangeBatch&) { refresh(); });
    refresh();
}

// Ends the subscription first, because its callback calls refresh() on this sheet and its widgets.
AddContactSheet::~AddContactSheet()
{
    _changes.reset();
}

void AddContactSheet::refresh()
{
    const std::optional<QString> link = _state.account().myInviteUri();
    // Changes that leave the invite as it was end here, so the code is not set again for nothing.
    // The index is compared too, so that the visible page agrees with the link.
    if (link == _shownLink && _qrStack->currentIndex() == (link ? 1 : 0))
        return;
    _shownLink = link;
    if (link)
        _qr->setData(*link);
    _qrStack->setCurrentIndex(link ? 1 : 0);
    _share->setEnabled(link.has_value());
}

namespace {

// Climbs from the content to its SheetPanel, then looks for the route whose page is that panel or
// contains it. Closing that route, not the top one, leaves a dialog or page above it alone.
// Nothing happens when there is no panel, navigator or matching route.
void closeSheetOf(QWidget* content)
{
    for (QWidget* w = content; w; w = w->parentWidget()) {
        if (auto* panel = qobject_cast<SheetPanel*>(w)) {
            if (Navigator* navigator = Navigator::of(panel)) {
                for (Route* route : navigator->routes()) {
                    if (route->page() && (route->page() == panel || route->page()->isAncestorOf(panel))) {
                        route->close();
                        return;
                    }
                }
            }
            // Stops at the nearest panel even if no route was found, so an outer sheet is never
            // closed by mistake.
            return;
        }
    }
}

// Carries out a plan from planAdd(). The plan and the success text come by value, because the
// coroutine goes on after add() has returned.
QCoro::Task<void> addFlow(QPointer<AddContactSheet> sheet, QPointer<QWidget> beneath, AppState* state,
    addcontact::AddPlan plan, QString added)
{
    // Refused without asking the state at all; the sheet stays open with its text, so the user can
    // correct it.
    if (plan.kind == addcontact::AddPlan::Kind::refuse) {
        showQuorvelSnack(beneath, L10n::of(beneath).t("add_not_invite"), SnackKind::error);
        co_return;
    }
    std::optional<QString> refusal;
    if (plan.kind == addcontact::AddPlan::Kind::fromInvite)
        refusal = co_await state->conversations().addContactFromInvite(*plan.invite, plan.label);
    else
        refusal = co_await state->conversations().addContact(plan.label, plan.handle);
    // The sheet may have been closed during the wait. The flow then ends without a message,
    // whatever the outcome was.
    if (!sheet)
        co_return;
    // A value is the reason for a refusal, an empty optional means success. On a refusal the sheet
    // stays open for another try.
    if (refusal) {
        showQuorvelSnack(beneath, statetexts::shown(L10n::of(beneath), *refusal), SnackKind::error);
        co_return;
    }
    closeSheetOf(sheet);
    showQuorvelSnack(beneath, added, SnackKind::success);
}

// Goes from the scan page's result through a check for a known contact and a question to the
// adding itself. The sheet is optional throughout; the page beneath is required and is checked
// again after each wait, since it can go in the meantime.
QCoro::Task<void> scanFlow(
    QPointer<AddContactSheet> sheet, QPointer<QWidget> beneath, AppState* state, Route* route, QString added)
{
    // In the wide layout the sheet closed when the page opened beside it: the flow goes on over the
    // page beneath.
    const QVariant result = co_await route->result();
    // An invalid result means that the scan page closed without a code. A text that is no invite
    // ends the flow just as quietly below.
    if (!beneath || !result.isValid())
        co_return;
    const std::optional<QuorvelInvite> invite = QuorvelInvite::tryParse(result.toString());
    if (!invite)
        co_return;
    // The user's own code skips the search for an existing contact and goes straight on to the
    // question.
    if (invite->accountId() != state->account().accountId().value_or(QString())) {
        // An account that is already connected is not added a second time: its chat opens instead,
        // and only a shortened id is written to the log.
        if (Conversation* existing = state->conversations().findConnected(invite->accountId())) {
            state->core().log(QStringLiteral("contact"), QStringLiteral("dup_open"),
                Json{{"acct", statetext::shortId(invite->accountId())}});
            // The id, the navigator and the factory are read before the sheet closes, so the steps
            // after that depend neither on `existing` nor on a new search through the widgets.
            const QString contactId = existing->contact.id;
            Navigator* navigator = Navigator::of(beneath);
            const ConversationFactory factory = HomeScreen::factoryFor(beneath);
            if (sheet)
                closeSheetOf(sheet);
            if (navigator)
                navigator->push(factory(contactId, nullptr), pageRoute(QStringLiteral("chat")));
            showQuorvelSnack(beneath, L10n::of(beneath).t("add_already_connected"), SnackKind::info);
            co_return;
        }
    }
    // Adding sends the profile picture and the device list: a scanned code asks first, as a link does.
    ConfirmQuestion question = inviteQuestion(*invite, false, L10n::of(sheet), true);
    question.name = QStringLiteral("scan-confirm");
    // Stands over the sheet while that is open, otherwise over the page beneath. Null means that
    // no question could be shown, and then nothing is added.
    DialogRoute* asking = showConfirmDialog(sheet ? sheet.data() : beneath.data(), question);
    if (!asking)
        co_return;
    const QVariant answer = co_await asking->result();
    // Only a true answer goes on: a dialog closed without a choice gives an invalid value, which
    // reads as false.
    if (!beneath || !answer.toBool())
        co_return;
    // No label is passed here, unlike in addFlow(): the scan has no field for one, and text typed
    // into the sheet is not used.
    const std::optional<QString> refusal = co_await state->conversations().addContactFromInvite(*invite);
    if (!beneath)
        co_return;
    if (refusal) {
        showQuorvelSnack(beneath, statetexts::shown(L10n::of(beneath), *refusal), SnackKind::error);
        co_return;
    }
    // Closed only after a success, so a refusal above leaves an open sheet where it was.
    if (sheet)
        closeSheetOf(sheet);
    showQuorvelSnack(beneath, added, SnackKind::success);
}

} // namespace

// Reads the mode and both fields at the moment of the press; typing on while the add is running
// does not change it. Passing `this` makes a QPointer of it, so the sheet may close before the
// flow ends.
void AddContactSheet::add()
{
    const addcontact::AddPlan plan
        = addcontact::planAdd(_state.relay().connectedMode(), _handle->text(), _label->text());
    auto task = addFlow(this, _beneath, &_state, plan, L10n::of(_beneath).t("contact_added"));
    runOnState(_state, std::move(task));
}

// Reads the invite afresh instead of using _shownLink, and does nothing while there is none. With
// a share handler set the invite goes there at once; otherwise a menu offers to copy the link or
// save the picture.
void AddContactSheet::share()
{
    const std::optional<QString> link = _state.account().myInviteUri();
    if (!link)
        return;
    if (addcontact::shareHandler()) {
        addcontact::shareInvite(*link, _state.environment().tempDir);
        return;
    }
    const L10n l10n = L10n::of(_beneath);
    const QList<PopupMenuEntry> entries{
        {QStringLiteral("copy"), l10n.t("share_copy_link"), ChatGlyph::copy, std::nullopt},
        {QStringLiteral("save"), l10n.t("share_save_image"), ChatGlyph::download, std::nullopt}};
    // The menu opens under the button, from its left edge in either direction.
    const QPoint corner = _share->rect().bottomLeft();
    PopupMenuRoute* menu
        = showPopupMenu(this, _share->mapToGlobal(corner), entries, QStringLiteral("shareInvite"));
    if (!menu)
        return;
    // Outcomes go to the page beneath the sheet, whose snack bars stay when the sheet closes.
    QPointer<AddContactSheet> self(this);
    QPointer<QWidget> beneath = _beneath;
    // Copied for the callbacks, so the menu and the later save use the invite that was current at
    // the press.
    const QString appLink = *link;
    // Runs when the menu closes, perhaps after the sheet has gone, hence the check. A menu
    // dismissed without a choice matches neither name, and nothing happens.
    menu->onResult([self, beneath, appLink](const QVariant& value) {
        if (!self)
            return;
        QWidget* snacks = beneath ? beneath.data() : self.data();
        if (value.toString() == QLatin1String("copy")) {
            // The clipboard gets the web link, while the saved picture below encodes the app link.
            QApplication::clipboard()->setText(addcontact::shareLink(appLink));
            showQuorvelSnack(snacks, L10n::of(snacks).t("invite_link_copied"), SnackKind::success);
        } else if (value.toString() == QLatin1String("save")) {
            QString folder = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
            // A system that names no pictures folder gets the home folder as the suggestion.
            if (folder.isEmpty())
                folder = QDir::homePath();
            const QString suggested = QDir(folder).filePath(QString::fromLatin1(addcontact::kInviteFileName));
            // The path may come long after the menu has closed, so both pointers are looked at
            // again inside the callback. If the sheet and the page beneath are both gone, nothing
            // is saved, as there is nowhere left to report the outcome.
            addcontact::savePathChooser()(self, suggested, [beneath, self, appLink](const QString& path) {
                QWidget* snacks = beneath ? beneath.data() : self.data();
                if (path.isEmpty() || !snacks)
                    return;
                if (addcontact::saveInviteImage(appLink, path))
                    showQuorvelSnack(snacks, L10n::of(snacks).t("invite_image_saved"), SnackKind::success);
                else
                    showQuorvelSnack(snacks, L10n::of(snacks).t("invite_image_failed"), SnackKind::error);
            });
        }
    });
}

// Opens the scan page and leaves the rest to scanFlow(). openPage() may choose another navigator
// than the sheet's own, so the two are compared below.
void AddContactSheet::scan()
{
    Navigator* navigator = Navigator::of(this);
    if (!navigator)
        return;
    Route* route = HomeScreen::openPage(this, new ScanScreen(_state), QStringLiteral("scan"));
    if (!route)
        return;
    // Built before the sheet may close, while `this` and _beneath can still be used; the QPointer
    // made from `this` later tells the flow whether the sheet is still there.
    auto task = scanFlow(this, _beneath, &_state, route, L10n::of(_beneath).t("contact_added"));
    // Opened in the detail pane, the page would lie under this sheet.
    if (route->navigator() != navigator)
        closeSheetOf(this);
    runOnState(_state, std::move(task));
}

namespace addcontact {

// `context` serves twice: the sheet is shown from it, and it is also the page beneath that
// receives the messages and supplies the texts.
SheetRoute* showAddContactSheet(QWidget* context, AppState& state)
{
    SheetOptions options;
    options.name = QStringLiteral("addContact");
    options.scrollControlled = true;
    options.topRadius = 22;
    options.dragHandle = true;
    return showSheet(context, new AddContactSheet(state, context), options);
}

} // namespace addcontact
