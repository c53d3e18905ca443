/*
 * Shows the attach sheet of a conversation and carries out the row that was tapped. A tap closes
 * the sheet and queues run(), which asks a Services hook for files or a position, or opens the
 * sticker, pay or poll surface; the answer then starts a coroutine through runOnState that sends
 * by way of the app's media, messenger or groups. Pickers, dialogs and sends outlast the call that
 * began them, so the screen and the conversation state travel as QPointers and are tested again
 * when an answer arrives. The last part supplies the desktop's own Services, built on Qt's file
 * dialog and position source.
 */
#include "screens/conversation/attach_sheet.h"

#include "app/dialog_host.h"
#include "app/sheet_host.h"
#include "l10n/l10n.h"
#include "models/conversation.h"
#include "screens/conversation/conversation_models.h"
#include "screens/conversation/conversation_state.h"
#include "screens/screen_parts.h"
#include "state/account/preferences.h"
#include "state/app_state.h"
#include "state/chats/messenger.h"
#include "state/groups/group_book.h"
#include "state/media/media_vault.h"
#include "theme/quorvel_theme.h"
#include "widgets/chat_glyphs.h"
#include "widgets/common.h"
#include "widgets/gradient_buttons.h"

#include <QAbstractButton>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGeoPositionInfoSource>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QMimeDatabase>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <memory>

namespace attach {

namespace {

// A row of the attach sheet: a coloured disc with the glyph, the label and the subtitle.
class AttachRowButton : public QAbstractButton {
public:
    // The object name is passed apart from the row because row.label is translated and the name
    // must not be. Label and subtitle are painted by hand, so the label is also stored as the
    // button's text and the subtitle as its accessible description, where assistive tools can find
    // them.
    AttachRowButton(const conversation::AttachRow& row, const QString& name, ChatGlyph glyph, QColor color)
        : _subtitle(row.subtitle)
        , _glyph(glyph)
        , _color(color)
    {
        setObjectName(name);
        setText(row.label);
        setAccessibleDescription(row.subtitle);
        setFixedHeight(64);
        setCursor(Qt::PointingHandCursor);
    }

protected:
    // Lays the row out by hand and mirrors it for right-to-left. With a width of 400 the
    // left-to-right disc spans 20 to 62 and the texts 76 to 380; mirrored, the texts span 20 to
    // 324 and the disc starts at 338. The gap of 14 and the margins of 20 are the same both ways.
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);
        const QuorvelTokens& tokens = QuorvelTokens::of(this);
        if (isDown())
            p.fillRect(rect(), withOpacity(tokens.textPrimary, 0.06));
        const bool rtl = layoutDirection() == Qt::RightToLeft;
        const QRectF disc(rtl ? width() - 20 - 42 : 20, (height() - 42) / 2.0, 42, 42);
        p.setPen(Qt::NoPen);
        p.setBrush(withOpacity(_color, 0.16));
        p.drawEllipse(disc);
        paintChatGlyph(p, _glyph, disc.adjusted(10, 10, -10, -10), _color);
        const QRectF texts(rtl ? 20 : disc.right() + 14, 0, width() - 20 - 42 - 14 - 20, height());
        // The side is already chosen from the layout direction here. AlignAbsolute stops Qt from
        // mirroring left and right a second time.
        const int align = Qt::AlignAbsolute | Qt::AlignVCenter | (rtl ? Qt::AlignRight : Qt::AlignLeft);
        p.setPen(tokens.textPrimary);
        p.setFont(quorvelFont(15, 600));
        p.drawText(QRectF(texts.left(), 11, texts.width(), 22), align, text());
        p.setPen(tokens.textMuted);
        p.setFont(quorvelFont(12.5));
        // The metrics must come from the font just set on the painter, or the cut would be
        // measured for another text size.
        p.drawText(QRectF(texts.left(), 33, texts.width(), 20), align,
            QFontMetrics(p.font()).elidedText(_subtitle, Qt::ElideRight, int(texts.width())));
    }

private:
    QString _subtitle;
    ChatGlyph _glyph;
    QColor _color;
};

// Gives each routine its glyph and accent colour. The switch has no default, so a compiler that
// warns about unhandled enum values can point out a new routine; the return after it serves a
// value outside the listed ones.
std::pair<ChatGlyph, QColor> lookOf(conversation::AttachRoutine routine)
{
    using R = conversation::AttachRoutine;
    switch (routine) {
    case R::photo:
        return {ChatGlyph::photo, QColor(0xFF1976F3)};
    case R::gif:
        return {ChatGlyph::sparkle, QColor(0xFFB62BFF)};
    case R::sticker:
        return {ChatGlyph::emoji, QColor(0xFFF5A623)};
    case R::file:
        return {ChatGlyph::file, QColor(0xFF00A3FF)};
    case R::location:
        return {ChatGlyph::location, QColor(0xFF00C48C)};
    case R::poll:
        return {ChatGlyph::poll, QColor(0xFF7C4DFF)};
    case R::pay:
        return {ChatGlyph::rupee, QColor(0xFF00B37E)};
    }
    return {ChatGlyph::file, QColor(0xFF1976F3)};
}

// A null screen drops the message. Callers pass a QPointer, which turns null when the widget is
// destroyed, so a late failure needs no test of its own.
void snack(QWidget* screen, const QString& text, SnackKind kind = SnackKind::info)
{
    if (screen)
        showQuorvelSnack(screen, text, kind);
}

void scrollDown(ConversationState* state)
{
    // The screen's list follows through the state's hook.
    if (state)
        state->scrollToBottom();
}

// The three byte pickers share this loop: in order, each send awaited, oversized items refused with
// their own snack, the loop ending when the screen goes.
enum class ByteRoute { media, gif, file };

// Everything is taken by value because the coroutine suspends at each send and its caller has
// returned by then. The route decides how bytes are obtained and how they are sent; viewOnce and
// ttl are used on the media route only.
QCoro::Task<void> sendPicked(QPointer<QWidget> screen, QPointer<ConversationState> state, AppState* app,
    QString id, QList<Picked> items, ByteRoute route, bool viewOnce, qint64 ttl)
{
    const L10n l10n = L10n::of(screen);
    // The text is fetched before the first send, while the screen is still there to take the
    // language from.
    const QString failure = l10n.t(route == ByteRoute::media ? "attach_failed_media"
            : route == ByteRoute::gif                        ? "attach_failed_gif"
                                                             : "attach_failed_files");
    try {
        for (const Picked& item : items) {
            // Tested for each item, since the send before it may have suspended long enough for
            // the user to leave. The remaining items are then dropped without a message.
            if (!screen || !state)
                co_return;
            const QString name = item.name.isEmpty() ? conversation::lastPathPart(item.path) : item.name;
            // A video is handed over by its path and not loaded into memory here. It leaves the
            // loop body before the size check below, which therefore covers the other items only.
            if (route == ByteRoute::media && conversation::isVideoFile(name, item.mimeType)) {
                co_await app->media().sendVideo(id, item.path, ttl, viewOnce);
                continue;
            }
            std::optional<QByteArray> bytes = item.bytes;
            // The size stated by the picker comes first, then the length of bytes already at hand;
            // -1 means that neither is known.
            qint64 size = item.size.value_or(bytes ? bytes->size() : -1);
            // Media picks arrive with a path but no bytes, so pictures are read here, one per
            // pass, instead of all being held in memory at once. The size on disk is checked
            // first, so an oversized picture is not read. After reading, size is set to what was
            // really loaded, and the check below judges that.
            if (!bytes && route == ByteRoute::media && !item.path.isEmpty()) {
                size = QFileInfo(item.path).size();
                if (!conversation::overPickerLimit(size)) {
                    QFile file(item.path);
                    if (!file.open(QIODevice::ReadOnly))
                        throw std::runtime_error("unreadable");
                    bytes = file.readAll();
                    size = bytes->size();
                }
            }
            // A refusal concerns this item alone: the loop goes on with the next one. An
            // exception, by contrast, ends the whole batch.
            if (conversation::overPickerLimit(size)) {
                snack(screen, conversation::pickerLimitText(size, l10n), SnackKind::error);
                continue;
            }
            if (!bytes)
                continue; // the file pickers skip items without bytes
            switch (route) {
            case ByteRoute::media: {
                const QString type = conversation::isGifFile(name, item.mimeType)
                    ? QStringLiteral("image/gif")
                    : QStringLiteral("image/jpeg");
                co_await app->media().sendImage(id, *bytes, type, name, MediaKind::image, ttl, viewOnce);
                break;
            }
            case ByteRoute::gif:
                co_await app->media().sendImage(id, *bytes, QStringLiteral("image/gif"), name);
                break;
            case ByteRoute::file:
                // A GIF picked as a plain file still goes out as an image. No mime type is passed,
                // which leaves the name and the bytes to decide; other files get a content type
                // derived from their extension.
                if (conversation::isGifFile(name, QString(), bytes))
                    co_await app->media().sendImage(id, *bytes, QStringLiteral("image/gif"), name);
                else
                    co_await app->media().sendFile(
                        id, *bytes, conversation::contentTypeForExt(conversation::extensionOf(name)), name);
                break;
            }
        }
    } catch (...) {
        // Reached for an unreadable picture as well as for a failed send. Items after the failing
        // one are not tried, and those already sent stay sent.
        snack(screen, failure);
        co_return;
    }
    // Runs after a complete pass, even when some items were refused or skipped along the way.
    scrollDown(state);
}

// Sends a sticker from the built-in resources. A missing asset is thrown as an exception so that
// it ends in the same message as a failed send.
QCoro::Task<void> sendStickerAsset(
    QPointer<QWidget> screen, QPointer<ConversationState> state, AppState* app, QString id, QString asset)
{
    try {
        const std::optional<QByteArray> bytes = assetBytes(asset);
        if (!bytes)
            throw std::runtime_error("no asset");
        co_await app->media().sendSticker(id, *bytes, conversation::lastPathPart(asset));
    } catch (...) {
        snack(screen, L10n::of(screen).t("sticker_send_failed"));
        co_return;
    }
    scrollDown(state);
}

QCoro::Task<void> sendPosition(
    QPointer<ConversationState> state, AppState* app, QString id, double lat, double lon)
{
    co_await app->messenger().sendLocation(id, lat, lon);
    scrollDown(state);
}

// Goes through its conditions in a fixed order: service, permission, then a position hook. The
// first one that fails shows its own message and ends the attempt, so no permission is asked for
// when there is no service to use it.
void attachLocation(QWidget* screenWidget, ConversationState& state, const Services& services)
{
    QPointer<QWidget> screen(screenWidget);
    // A computer without a position service hears so at once, not after a wait for nothing.
    if (!services.locationEnabled || !services.locationEnabled()) {
        snack(screen, L10n::of(screen).t("location_no_service"), SnackKind::error);
        return;
    }
    // An absent check counts as granted. Only a plain denied leads to a request; another value
    // that is not granted goes straight to the refusal below.
    Permission permission = services.checkPermission ? services.checkPermission() : Permission::granted;
    if (permission == Permission::denied && services.requestPermission)
        permission = services.requestPermission();
    if (permission != Permission::granted) {
        snack(screen, L10n::of(screen).t("location_permission_needed"), SnackKind::error);
        return;
    }
    if (!services.currentPosition) {
        snack(screen, L10n::of(screen).t("location_failed"));
        return;
    }
    // Guard, app and id are taken now because the position callback can run after this function
    // has returned, when the references it was given may no longer hold.
    QPointer<ConversationState> guard(&state);
    AppState* app = &state.app();
    const QString id = state.conversationId();
    // A fix may take a while (up to 15 s): say that it is being looked for.
    snack(screen, L10n::of(screen).t("location_finding"));
    // Leaving the screen while the position is looked for cancels the send: nothing is sent and no
    // message appears. An empty position means that the search failed.
    services.currentPosition([screen, guard, app, id](std::optional<conversation::LatLon> position) {
        if (!screen || !guard)
            return;
        if (!position) {
            snack(screen, L10n::of(screen).t("location_failed"));
            return;
        }
        runOnState(*app, sendPosition(guard, app, id, position->latitude, position->longitude));
    });
}

// The note is trimmed here, whereas the address was already trimmed by the dialog's handler, which
// needs it in that form to check the amount.
QCoro::Task<void> requestMoney(
    QPointer<QWidget> screen, AppState* app, QString id, QString note, QString vpa, double amount)
{
    co_await app->messenger().sendPayRequest(id, note.trimmed(), vpa, amount);
    Q_UNUSED(screen);
}

QCoro::Task<void> createPoll(AppState* app, QString id, QString question, QStringList options)
{
    co_await app->groups().createPoll(id, question, options);
}

// The field is made without a parent. Adding it to a layout that belongs to a widget gives it one,
// and with it an owner.
QLineEdit* field(const QString& name, const QString& hint, const QString& text = {})
{
    auto* edit = new QLineEdit(text);
    edit->setObjectName(name);
    edit->setPlaceholderText(hint);
    return edit;
}

QWidget* dialogTitle(ChatGlyph glyph, const QString& text, QWidget* context)
{
    auto* head = new QWidget;
    auto* row = new QHBoxLayout(head);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    auto* icon = new QLabel;
    QPixmap pixmap(22, 22);
    pixmap.fill(Qt::transparent);
    {
        // The inner block ends the painter before the pixmap is handed to the label; a pixmap
        // should not be copied or shown while a painter is still active on it.
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        paintChatGlyph(p, glyph, QRectF(0, 0, 22, 22), QBrush(brandGradient(QRectF(0, 0, 22, 22))));
    }
    icon->setPixmap(pixmap);
    row->addWidget(icon);
    auto* title = new QLabel(text);
    title->setObjectName(QStringLiteral("dialogTitle"));
    title->setFont(QuorvelTheme::of(context).dialogTitle);
    row->addWidget(title, 1);
    return head;
}

// The confirming button keeps its English label as its object name, whatever the language shown.
std::pair<QPushButton*, QPushButton*> dialogButtons(
    QVBoxLayout* layout, const char* yesName, const char* yesKey, const L10n& l10n)
{
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* cancel = new QPushButton(l10n.t("cancel"));
    cancel->setObjectName(QStringLiteral("cancelButton"));
    cancel->setFlat(true);
    auto* confirm = new QPushButton(l10n.t(yesKey));
    confirm->setObjectName(QString::fromLatin1(yesName));
    confirm->setFlat(true);
    buttons->addWidget(cancel);
    buttons->addWidget(confirm);
    layout->addLayout(buttons);
    return {cancel, confirm};
}

// A sticker of the grid: the picture fitted on a rounded tile.
class StickerCell : public QAbstractButton {
public:
    explicit StickerCell(const QString& asset)
        : _asset(asset)
    {
        // The name is the file name up to its first dot: "wave.png" gives "wave".
        setObjectName(conversation::lastPathPart(asset).section(QLatin1Char('.'), 0, 0));
        setCursor(Qt::PointingHandCursor);
        // The grid's rows share its 300 px: each cell takes what its row and column give it.
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        // The picture is decoded once, here, and not at each paint. If the asset is missing or
        // cannot be decoded the image stays null, and the cell paints just its tile but keeps its
        // asset path.
        if (const std::optional<QByteArray> bytes = assetBytes(asset))
            _picture = QImage::fromData(*bytes);
    }
    const QString& asset() const { return _asset; }
    const QImage& picture() const { return _picture; }
    QSize sizeHint() const override { return {80, 100}; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
        const QuorvelTokens& tokens = QuorvelTokens::of(this);
        const QRectF tile = QRectF(rect()).adjusted(4, 4, -4, -4);
        p.setPen(Qt::NoPen);
        p.setBrush(withOpacity(tokens.raised, 0.55));
        p.drawRoundedRect(tile, 14, 14);
        if (_picture.isNull())
            return;
        const QRectF inside = tile.adjusted(8, 8, -8, -8);
        // Scales to fit without distortion, then centres. In a cell of 80 by 100 the tile is 72 by
        // 92 and the inner area 56 by 76; a square picture becomes 56 by 56, with 10 free above
        // and below.
        const QSizeF fitted = QSizeF(_picture.size()).scaled(inside.size(), Qt::KeepAspectRatio);
        p.drawImage(
            QRectF(inside.center() - QPointF(fitted.width() / 2, fitted.height() / 2), fitted), _picture);
    }

private:
    QString _asset;
    QImage _picture;
};

// A pack's tab: its label on a pill, filled while selected.
class PackTab : public QAbstractButton {
public:
    // The tab measures itself with the font that paintEvent draws with (13, 700). Change both
    // together, or the label may no longer fit: the fixed size allows 14 px on either side of the
    // text and 7 above and below.
    PackTab(const QString& label, bool selected)
        : _selected(selected)
    {
        setText(label);
        setObjectName(QStringLiteral("pack:") + label);
        const QFontMetrics fm(quorvelFont(13, 700));
        setFixedSize(fm.horizontalAdvance(label) + 28, fm.height() + 14);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);
        const QuorvelTokens& tokens = QuorvelTokens::of(this);
        // Half a pixel in from the edge, a pen of width 1 lies wholly inside the widget and on
        // whole pixels, so the outline is neither clipped nor blurred.
        const QRectF pill = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        p.setPen(QPen(_selected ? withOpacity(tokens.purple, 0.55) : tokens.hairline, 1));
        p.setBrush(_selected ? tokens.raised : QColor(Qt::transparent));
        p.drawRoundedRect(pill, 20, 20);
        p.setPen(_selected ? tokens.textPrimary : tokens.textMuted);
        p.setFont(quorvelFont(13, 700));
        p.drawText(rect(), Qt::AlignCenter, text());
    }

private:
    bool _selected;
};

} // namespace

// Reads from the Qt resources compiled into the program, hence the ":/" prefix. nullopt means that
// the asset could not be opened; an empty asset still gives a value, with no bytes in it.
std::optional<QByteArray> assetBytes(const QString& assetPath)
{
    QFile file(QStringLiteral(":/") + assetPath);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return file.readAll();
}

// Only builds the widgets and connects nothing. The result has no parent yet: showStickerPicker
// hands it to the sheet and wires the cells.
QWidget* stickerSheetContent()
{
    const QList<conversation::StickerPack> packs = conversation::stickerPacks();
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("stickerSheet"));
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(16, 10, 16, 12);
    column->setSpacing(12);
    auto* tabs = new QHBoxLayout;
    tabs->setSpacing(8);
    // The first tab is drawn as selected because the grid below is filled from the first pack.
    for (int i = 0; i < packs.size(); ++i)
        tabs->addWidget(new PackTab(packs[i].label, i == 0));
    tabs->addStretch(1);
    auto* note = ThemedLabel::keyed("sticker_note", quorvelFont(11), Tone::muted);
    note->setObjectName(QStringLiteral("stickerNote"));
    note->setWordWrap(false);
    tabs->addWidget(note);
    column->addLayout(tabs);
    auto* grid = new QWidget;
    grid->setObjectName(QStringLiteral("stickerGrid"));
    grid->setFixedHeight(300);
    auto* cells = new QGridLayout(grid);
    cells->setContentsMargins(0, 0, 0, 0);
    cells->setSpacing(0);
    // first() must not be called on an empty list, so having no packs gives an empty grid instead.
    const QStringList assets = packs.isEmpty() ? QStringList() : packs.first().assets;
    // Fills row by row: the quotient is the row and the remainder the column. With 4 columns,
    // index 6 would land in row 1, column 2.
    for (int i = 0; i < assets.size(); ++i)
        cells->addWidget(
            new StickerCell(assets[i]), i / conversation::kStickerColumns, i % conversation::kStickerColumns);
    column->addWidget(grid);
    return content;
}

// The sheet's result is the asset path of the tapped sticker. The caller has to handle a null
// return, which means that no sheet was shown.
SheetRoute* showStickerPicker(QWidget* context)
{
    QWidget* content = stickerSheetContent();
    SheetOptions options;
    // Opaque: the card colour as it stands over the page, so nothing beneath shows through.
    const QuorvelTokens& tokens = QuorvelTokens::of(context);
    options.fill = blendOver(tokens.card, tokens.bg);
    options.topRadius = 22;
    options.scrollControlled = true;
    options.dragHandle = true;
    options.name = QStringLiteral("stickerPicker");
    SheetRoute* route = showSheet(context, content, options);
    if (!route)
        return nullptr;
    // Wired after the sheet is shown, because a tap needs the route to close with its answer. The
    // route is also the connection's context, so the handlers end with it. Each handler holds its
    // own copy of the path and does not reach back into the cell.
    for (QAbstractButton* button : content->findChildren<QAbstractButton*>()) {
        // The cells have no meta-object of their own: told apart from the tabs by their type.
        if (auto* cell = dynamic_cast<StickerCell*>(button))
            QObject::connect(cell, &QAbstractButton::clicked, route,
                [route, asset = cell->asset()] { route->close(asset); });
    }
    return route;
}

// Asks for amount, note and payment address, then sends a request. The buttons only close the
// route with true or false; reading the fields, checking them and sending all happen in the result
// handler.
DialogRoute* showPayDialog(QWidget* screenWidget, ConversationState& state)
{
    auto* content = new QWidget;
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    const L10n l10n = L10n::of(screenWidget);
    layout->addWidget(dialogTitle(ChatGlyph::rupee, l10n.t("attach_pay"), screenWidget));
    auto* amount = field(QStringLiteral("amount"), l10n.t("pay_amount_hint"));
    auto* amountRow = new QHBoxLayout;
    amountRow->addWidget(new QLabel(QStringLiteral("\u20b9 ")));
    amountRow->addWidget(amount, 1);
    layout->addLayout(amountRow);
    auto* note = field(QStringLiteral("note"), l10n.t("pay_note_hint"));
    note->setMaxLength(conversation::kPayNoteMax);
    layout->addWidget(note);
    // Starts with the address saved in the preferences, or empty without one. An edit made here
    // applies to this request and is not written back by this function.
    auto* vpa = field(QStringLiteral("vpa"), l10n.t("pay_vpa_hint"),
        state.app().preferences().upiVpa().value_or(QString()));
    layout->addWidget(vpa);
    const auto [cancel, request] = dialogButtons(layout, "Request", "pay_request", l10n);
    DialogOptions options;
    options.name = QStringLiteral("requestMoney");
    DialogRoute* route = showDialog(screenWidget, content, options);
    if (!route)
        return nullptr;
    QObject::connect(cancel, &QPushButton::clicked, route, [route] { route->close(false); });
    QObject::connect(request, &QPushButton::clicked, route, [route] { route->close(true); });
    // Enter in any of the three fields counts as pressing Request.
    for (QLineEdit* edit : {amount, note, vpa})
        QObject::connect(edit, &QLineEdit::returnPressed, route, [route] { route->close(true); });
    QPointer<QWidget> screen(screenWidget);
    QPointer<ConversationState> guard(&state);
    QPointer<QLineEdit> amountField(amount), noteField(note), vpaField(vpa);
    route->onResult([screen, guard, amountField, noteField, vpaField](const QVariant& answer) {
        // A dialog closed without an answer gives an invalid QVariant, which reads as false, so it
        // ends here just as Cancel does.
        if (!answer.toBool() || !screen || !guard || !amountField)
            return;
        const QString address = vpaField->text().trimmed();
        // Amount and address are checked together, and no value means that the pair is not usable.
        // The dialog has already given its answer by then, so the user gets a message and nothing
        // is sent.
        const std::optional<double> value = conversation::payAmount(amountField->text(), address);
        if (!value) {
            snack(screen, L10n::of(screen).t("pay_invalid"), SnackKind::error);
            return;
        }
        AppState* app = &guard->app();
        runOnState(
            *app, requestMoney(screen, app, guard->conversationId(), noteField->text(), address, *value));
    });
    amount->setFocus();
    return route;
}

// Asks for a question and its options, beginning with two option fields. As with the pay dialog,
// the buttons only answer true or false, and the result handler collects the texts and starts the
// poll.
DialogRoute* showPollDialog(QWidget* screenWidget, ConversationState& state)
{
    auto* content = new QWidget;
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    const L10n l10n = L10n::of(screenWidget);
    layout->addWidget(dialogTitle(ChatGlyph::poll, l10n.t("poll_create_title"), screenWidget));
    auto* question = field(QStringLiteral("question"), l10n.t("poll_question_hint"));
    question->setMaxLength(GroupBook::kMaxPollQuestionChars);
    layout->addWidget(question);
    auto* optionsBox = new QVBoxLayout;
    optionsBox->setSpacing(8);
    layout->addLayout(optionsBox);
    // Shared because the add button's handler appends to this list long after the function has
    // returned, while the result handler reads it. With a copy in each, fields added later would
    // be missing from the poll.
    auto fields = std::make_shared<QList<QPointer<QLineEdit>>>();
    auto* add = new QPushButton(l10n.t("poll_add_option"));
    add->setObjectName(QStringLiteral("Add option"));
    add->setFlat(true);
    // Number and hint are taken from the count before the append, so an empty list gives "option1"
    // and the next call "option2".
    const auto addField = [optionsBox, fields, add, l10n] {
        auto* option = field(QStringLiteral("option%1").arg(fields->size() + 1),
            l10n.t("poll_option_hint").arg(fields->size() + 1));
        option->setMaxLength(GroupBook::kMaxPollOptionChars);
        optionsBox->addWidget(option);
        fields->append(option);
        add->setVisible(fields->size() < conversation::kPollDialogMaxOptions);
        return option;
    };
    addField();
    addField();
    // The dialog grows by the new field (its card follows the content's size), which takes the focus.
    QObject::connect(add, &QPushButton::clicked, add, [addField] {
        // Once the new field shows (the layout shows it from the event loop) it takes the focus.
        QLineEdit* option = addField();
        QMetaObject::invokeMethod(
            option, [option] { option->setFocus(Qt::OtherFocusReason); }, Qt::QueuedConnection);
    });
    layout->addWidget(add, 0, Qt::AlignLeading);
    const auto [cancel, create] = dialogButtons(layout, "Create", "poll_create", l10n);
    DialogOptions options;
    options.name = QStringLiteral("createPoll");
    DialogRoute* route = showDialog(screenWidget, content, options);
    if (!route)
        return nullptr;
    QObject::connect(cancel, &QPushButton::clicked, route, [route] { route->close(false); });
    QObject::connect(create, &QPushButton::clicked, route, [route] { route->close(true); });
    QPointer<ConversationState> guard(&state);
    QPointer<QLineEdit> questionField(question);
    // Texts are gathered in the order in which the fields were added, and passed on as typed,
    // empty ones included.
    route->onResult([guard, questionField, fields](const QVariant& answer) {
        if (!answer.toBool() || !guard || !questionField)
            return;
        QStringList texts;
        for (const QPointer<QLineEdit>& option : *fields) {
            if (option)
                texts << option->text();
        }
        // The state trims, drops empty options and refuses fewer than two without a word.
        AppState* app = &guard->app();
        runOnState(*app, createPoll(app, guard->conversationId(), questionField->text(), texts));
    });
    question->setFocus();
    return route;
}

// Starts one routine and returns without waiting for its outcome. The conversation id is read now,
// so whatever is picked later goes to the conversation the sheet was opened for. A picker hook
// that is not set makes its row do nothing.
void run(conversation::AttachRoutine routine, QWidget* screenWidget, ConversationState& state,
    const Services& services)
{
    using R = conversation::AttachRoutine;
    QPointer<QWidget> screen(screenWidget);
    QPointer<ConversationState> guard(&state);
    AppState* app = &state.app();
    const QString id = state.conversationId();
    switch (routine) {
    case R::photo:
        if (!services.pickMedia)
            return;
        services.pickMedia(screen, [screen, guard, app, id](QList<Picked> items) {
            if (items.isEmpty() || !screen || !guard)
                return;
            // The composer's view once and timer go with this batch only.
            const bool viewOnce = guard->viewOnce();
            // Flag and timer are read into locals before the reset below; the other way round the
            // batch would go out without them. Reading them in the callback, not when the picker
            // opens, means that the values at the moment of choosing count, and an abandoned pick
            // leaves them set.
            const qint64 ttl = conversation::ttlForSend(guard->nextMessageTimer());
            if (viewOnce || guard->nextMessageTimer() > 0) {
                guard->setViewOnce(false);
                guard->setNextMessageTimer(0);
            }
            runOnState(*app, sendPicked(screen, guard, app, id, items, ByteRoute::media, viewOnce, ttl));
        });
        return;
    case R::gif:
    case R::file: {
        if (!services.pickFiles)
            return;
        const bool gif = routine == R::gif;
        // The GIF row narrows the dialog to one extension, while the empty list of the file row
        // means no filter.
        services.pickFiles(screen, gif ? QStringList{QStringLiteral("gif")} : QStringList(),
            [screen, guard, app, id, gif](QList<Picked> items) {
                if (items.isEmpty() || !screen || !guard)
                    return;
                // These picks carry no view once and no timer, and the composer's own settings
                // stay as they are.
                runOnState(*app,
                    sendPicked(
                        screen, guard, app, id, items, gif ? ByteRoute::gif : ByteRoute::file, false, -1));
            });
        return;
    }
    case R::sticker: {
        SheetRoute* picker = showStickerPicker(screen);
        if (!picker)
            return;
        // A sheet dismissed without a choice answers with an invalid QVariant, so nothing is sent.
        picker->onResult([screen, guard, app, id](const QVariant& asset) {
            if (!asset.isValid() || !screen || !guard)
                return;
            runOnState(*app, sendStickerAsset(screen, guard, app, id, asset.toString()));
        });
        return;
    }
    case R::location:
        attachLocation(screen, state, services);
        return;
    case R::poll:
        showPollDialog(screen, state);
        return;
    case R::pay: {
        // Either sign of a group is enough to refuse. Without a conversation object the test does
        // not apply and the dialog opens.
        const Conversation* c = state.conversation();
        if (c && (c->group || c->contact.isGroup())) {
            snack(screen, L10n::of(screen).t("pay_group_refused"));
            return;
        }
        showPayDialog(screen, state);
        return;
    }
    }
}

// Asks for the rows twice, once without a language for the object names and once translated for
// display, and pairs them by index. Both forms of attachRows must therefore give the same rows in
// the same order for the same group value.
QWidget* attachSheetContent(bool group, const L10n& l10n)
{
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("attachSheet"));
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 4, 0, 12);
    column->setSpacing(0);
    // The buttons keep their English labels as object names, whatever the language shown.
    const QList<conversation::AttachRow> names = conversation::attachRows(group);
    const QList<conversation::AttachRow> rows = conversation::attachRows(group, l10n);
    for (qsizetype i = 0; i < rows.size(); ++i) {
        const conversation::AttachRow& row = rows[i];
        const auto [glyph, color] = lookOf(row.routine);
        auto* button = new AttachRowButton(row, names[i].label, glyph, color);
        // Ties the widget to its action: showAttachSheet reads this property back to learn what a
        // tap should run.
        button->setProperty("routine", int(row.routine));
        column->addWidget(button);
    }
    return content;
}

// Shows the sheet and wires its rows. Returns null when no sheet was shown; the caller may
// otherwise use the route, but the rows already work without it.
SheetRoute* showAttachSheet(QWidget* screenWidget, ConversationState& state, const Services& services)
{
    const Conversation* c = state.conversation();
    // Without a conversation object the rows are those of a one-to-one chat.
    QWidget* content = attachSheetContent(c && (c->group || c->contact.isGroup()), L10n::of(screenWidget));
    SheetOptions options;
    options.topRadius = 22;
    options.scrollControlled = true;
    options.maxHeightFraction = 0.86;
    options.dragHandle = true;
    options.name = QStringLiteral("attachSheet");
    SheetRoute* route = showSheet(screenWidget, content, options);
    if (!route)
        return nullptr;
    QPointer<QWidget> screen(screenWidget);
    QPointer<ConversationState> guard(&state);
    // A tap comes after this function has returned, when the caller's Services may be gone. One
    // copy is therefore kept alive by the handlers, which all share it.
    auto shared = std::make_shared<Services>(services);
    for (QAbstractButton* button : content->findChildren<QAbstractButton*>()) {
        // Buttons without the property are not attach rows and get no handler.
        if (!button->property("routine").isValid())
            continue;
        const auto routine = conversation::AttachRoutine(button->property("routine").toInt());
        QObject::connect(button, &QAbstractButton::clicked, route, [route, screen, guard, shared, routine] {
            // The sheet closes first; its routine runs from the event loop after.
            route->close();
            QMetaObject::invokeMethod(
                screen,
                [screen, guard, shared, routine] {
                    // Tested again because the screen or the state may have gone between the tap
                    // and this queued call.
                    if (screen && guard)
                        run(routine, screen, *guard, *shared);
                },
                Qt::QueuedConnection);
        });
    }
    return route;
}

namespace {

// Describes the chosen paths in their given order. Without bytes an item carries only path, name
// and type, and sendPicked reads it later. With bytes the size is always set, so sendPicked can
// refuse a file that was too large to read; one that is within the limit but cannot be opened has
// no bytes and is skipped there.
QList<Picked> pickedFiles(const QStringList& paths, bool withBytes)
{
    QList<Picked> items;
    const QMimeDatabase mimes;
    for (const QString& path : paths) {
        Picked item;
        item.path = path;
        item.name = QFileInfo(path).fileName();
        item.mimeType = mimes.mimeTypeForFile(path).name();
        if (withBytes) {
            QFile file(path);
            item.size = file.size();
            // Past the limit only the size matters: such a file is never read.
            if (!conversation::overPickerLimit(file.size()) && file.open(QIODevice::ReadOnly))
                item.bytes = file.readAll();
        }
        items << item;
    }
    return items;
}

// Returns at once: open() does not block, and the dialog deletes itself when closed. The callback
// runs only when files were selected, so a cancelled dialog calls nothing and the caller must not
// count on an answer.
void openFiles(QWidget* context, QStandardPaths::StandardLocation folder, const QString& filter,
    std::function<void(QStringList)> chosen)
{
    auto* dialog
        = new QFileDialog(context, L10n::of(context).t("attach_tooltip"), conversation::pickFolder(folder));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::ExistingFiles);
    if (!filter.isEmpty())
        dialog->setNameFilter(filter);
    QObject::connect(dialog, &QFileDialog::filesSelected, dialog,
        [chosen = std::move(chosen)](const QStringList& paths) { chosen(paths); });
    dialog->open();
}

} // namespace

// Fills in every hook that run() and attachLocation use. The hooks hold no shared state, so the
// returned value can be copied freely.
Services desktopServices()
{
    Services services;
    // Picks come back without bytes, since videos are sent by path and pictures are read one at a
    // time during sending.
    services.pickMedia = [](QWidget* context, Chosen chosen) {
        openFiles(context, QStandardPaths::PicturesLocation,
            L10n::of(context).t("filter_photos_videos")
                + QStringLiteral(" (*.jpg *.jpeg *.png *.gif *.webp *.heic *.mp4 *.mov *.m4v *.3gp "
                                 "*.mkv *.webm *.avi)"),
            [chosen](const QStringList& paths) { chosen(pickedFiles(paths, false)); });
    };
    services.pickFiles = [](QWidget* context, const QStringList& extensions, Chosen chosen) {
        QString filter;
        // The extensions {"gif"} become the pattern "(*.gif)" after the translated label, the form
        // in which QFileDialog expects a name filter. Without extensions the filter stays empty
        // and the dialog gets none.
        if (!extensions.isEmpty()) {
            QStringList globs;
            for (const QString& ext : extensions)
                globs << QStringLiteral("*.") + ext;
            filter = L10n::of(context).t("filter_files") + QStringLiteral(" (") + globs.join(QLatin1Char(' '))
                + QLatin1Char(')');
        }
        openFiles(context, QStandardPaths::DocumentsLocation, filter,
            [chosen](const QStringList& paths) { chosen(pickedFiles(paths, true)); });
    };
    services.locationEnabled = [] {
        // An installed plug-in says nothing of the service behind it (GeoClue's plug-in without its
        // daemon waits 15 s for nothing): ask the source what it can do, which fails at once
        // without the service.
        const std::unique_ptr<QGeoPositionInfoSource> source(
            QGeoPositionInfoSource::createDefaultSource(nullptr));
        return source && source->supportedPositioningMethods() != QGeoPositionInfoSource::NoPositioningMethods
            && source->error() == QGeoPositionInfoSource::NoError;
    };
    // The desktop asks no permission of its own: a position source that exists may be used.
    services.checkPermission = [] { return Permission::granted; };
    services.requestPermission = [] { return Permission::granted; };
    // Reports one position or nullopt through the callback. Without a source the callback runs
    // before this function returns; otherwise it comes later from the event loop or from the
    // source's own signals.
    services.currentPosition = [](std::function<void(std::optional<conversation::LatLon>)> done) {
        QGeoPositionInfoSource* source = QGeoPositionInfoSource::createDefaultSource(nullptr);
        if (!source) {
            done(std::nullopt);
            return;
        }
        // An update and an error can both arrive from the same source. Both handlers share this
        // flag, and the exchange returns false only to the first of them, so the callback is
        // called once and the source is released once.
        auto finished = std::make_shared<bool>(false);
        QObject::connect(source, &QGeoPositionInfoSource::positionUpdated, source,
            [source, done, finished](const QGeoPositionInfo& info) {
                if (std::exchange(*finished, true))
                    return;
                const QGeoCoordinate at = info.coordinate();
                // An update without a valid coordinate counts as a failure and is reported as
                // nullopt.
                done(at.isValid() ? std::optional(conversation::LatLon{at.latitude(), at.longitude()})
                                  : std::nullopt);
                // deleteLater and not delete, because this code runs inside a signal that the
                // source itself is emitting.
                source->deleteLater();
            });
        QObject::connect(source, &QGeoPositionInfoSource::errorOccurred, source,
            [source, done, finished](QGeoPositionInfoSource::Error) {
                if (std::exchange(*finished, true))
                    return;
                done(std::nullopt);
                source->deleteLater();
            });
        // Asked for after both handlers are connected, so that an early signal is not lost. The
        // limit is in milliseconds: after 15 s without a position the source reports an error,
        // which reaches the caller as nullopt.
        source->requestUpdate(15'000);
    };
    return services;
}

} // namespace attach
