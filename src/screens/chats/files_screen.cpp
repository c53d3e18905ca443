#include "screens/chats/files_screen.h"

#include "core/async.h"
#include "data/quorvel_storage.h"
#include "models/conversation.h"
#include "screens/chats/home_state_local.h"
#include "screens/conversation/conversation_media.h"
#include "screens/conversation/conversation_models.h"
#include "screens/save_dialog.h"
#include "screens/screen_parts.h"
#include "state/app_state.h"
#include "state/media/media_vault.h"
#include "state/messaging/conversation_book.h"
#include "theme/quorvel_theme.h"
#include "widgets/chat_glyphs.h"
#include "widgets/common.h"
#include "widgets/gradient_primitives.h"
#include "widgets/icons.h"
#include "widgets/picture_decoder.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QListView>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QResizeEvent>
#include <QScrollBar>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

namespace {

constexpr int kGap = 6;
// The grid is a list of rows of three tiles: a plain list lays out thousands of rows lazily, where a
// wrapping one would place every tile up front.
constexpr int kColumns = 3;
constexpr int kRowHeight = 60; // 10 + the 40 px orb + 10
constexpr int kRowGap = 8;
const QColor kOrbBlue(0xFF1976F3u);

Icon chipIcon(filestab::Chip chip)
{
    switch (chip) {
    case filestab::Chip::media:
        return Icon::photoLibrary;
    case filestab::Chip::files:
        return Icon::document;
    case filestab::Chip::voice:
        return Icon::mic;
    }
    return Icon::document;
}

// One chip: the brand gradient with white icon and label when selected, else the card colour with a
// hairline border.
class FileChip : public QAbstractButton {
public:
    FileChip(filestab::Chip chip, QWidget* parent = nullptr)
        : QAbstractButton(parent)
        , _chip(chip)
    {
        setCheckable(true);
        setCursor(Qt::PointingHandCursor);
        setFixedHeight(10 + 18 + 10);
        setObjectName(QStringLiteral("chip-") + QString::number(int(chip)));
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);
        const QuorvelTokens& tokens = QuorvelTokens::of(this);
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        if (isChecked()) {
            p.setPen(Qt::NoPen);
            p.setBrush(brandGradient(box));
        } else {
            p.setPen(QPen(tokens.hairline, 1));
            p.setBrush(tokens.card);
        }
        p.drawRoundedRect(box, 20, 20);
        const QFont font = quorvelFont(12.5, 700);
        const QString label = text();
        const double textWidth = std::min<double>(QFontMetricsF(font).horizontalAdvance(label), width() - 36);
        const double total = 16 + 6 + textWidth;
        const double left = (width() - total) / 2;
        const bool rtl = layoutDirection() == Qt::RightToLeft;
        const QRectF icon(rtl ? left + textWidth + 6 : left, (height() - 16) / 2.0, 16, 16);
        paintIcon(p, chipIcon(_chip), icon, isChecked() ? QColor(Qt::white) : tokens.textMuted);
        p.setFont(font);
        p.setPen(isChecked() ? QColor(Qt::white) : tokens.textSecondary);
        const QRectF textBox(rtl ? left : left + 22, 0, textWidth + 1, height());
        p.drawText(textBox, Qt::AlignVCenter | Qt::AlignHCenter,
            QFontMetricsF(font).elidedText(label, Qt::ElideRight, textBox.width()));
    }

private:
    filestab::Chip _chip;
};

// The grid's tiles: three columns 6 px apart, each a square picture with 10 px corners.
class TileDelegate : public QStyledItemDelegate {
public:
    TileDelegate(FilesScreen* screen, QListView* view)
        : QStyledItemDelegate(view)
        , _screen(screen)
        , _view(view)
    {
    }
    int tile() const { return std::max(1, (_view->viewport()->width() - (kColumns - 1) * kGap) / kColumns); }
    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override
    {
        const int side = tile();
        return QSize(side, side + kGap);
    }
    void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        const auto* model = static_cast<const FilesListModel*>(index.model());
        const int side = tile();
        p->save();
        p->setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
        for (int column = 0; column < kColumns; ++column) {
            const filestab::Item* item = model->itemAt(index.row() * kColumns + column);
            if (!item)
                break;
            const QRectF box(tileLeft(column), option.rect.top(), side, side);
            QPainterPath clip;
            clip.addRoundedRect(box, 10, 10);
            p->setClipPath(clip);
            const QImage picture = _screen->thumbnail(*item, side);
            if (picture.isNull()) {
                p->fillRect(box, QuorvelTokens::of(_view).raised);
            } else {
                // Cover: the middle of the picture fills the square.
                const QSizeF covered
                    = QSizeF(picture.size()).scaled(box.size(), Qt::KeepAspectRatioByExpanding);
                p->drawImage(
                    QRectF(box.center() - QPointF(covered.width() / 2, covered.height() / 2), covered),
                    picture);
            }
            p->setClipping(false);
        }
        if (option.state & QStyle::State_HasFocus) {
            p->setPen(QPen(QuorvelTokens::of(_view).cyan, 2));
            p->setBrush(Qt::NoBrush);
            p->drawRoundedRect(QRectF(option.rect).adjusted(1, 1, -1, -1 - kGap), 10, 10);
        }
        p->restore();
    }
    // Where a tile of `column` starts, as the eye sees it (the first column at the reading start).
    double tileLeft(int column) const
    {
        const int side = tile();
        return _view->layoutDirection() == Qt::RightToLeft
            ? _view->viewport()->width() - (column + 1) * side - column * kGap
            : column * (side + kGap);
    }
    // The column under a point of the viewport, or -1 in a gap.
    int columnAt(double x) const
    {
        for (int column = 0; column < kColumns; ++column) {
            const double left = tileLeft(column);
            if (x >= left && x < left + tile())
                return column;
        }
        return -1;
    }

private:
    FilesScreen* _screen;
    QListView* _view;
};

// A file or voice note row: a surface card with the orb, the title over the subtitle, and the
// share icon at the end.
class RowDelegate : public QStyledItemDelegate {
public:
    RowDelegate(QListView* view)
        : QStyledItemDelegate(view)
        , _view(view)
    {
    }
    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override
    {
        return QSize(_view->viewport()->width(), kRowHeight + kRowGap);
    }
    void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        const auto* model = static_cast<const FilesListModel*>(index.model());
        const filestab::Item* item = model->itemAt(index.row());
        if (!item)
            return;
        const QuorvelTokens& tokens = QuorvelTokens::of(_view);
        const bool rtl = _view->layoutDirection() == Qt::RightToLeft;
        p->save();
        p->setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);
        const QRectF card = QRectF(option.rect.left(), option.rect.top(), option.rect.width(), kRowHeight)
                                .adjusted(0.5, 0.5, -0.5, -0.5);
        p->setPen(QPen(tokens.hairline, 1));
        p->setBrush(tokens.card);
        p->drawRoundedRect(card, 20, 20);
        if (option.state & QStyle::State_HasFocus) {
            p->setPen(QPen(tokens.cyan, 2));
            p->setBrush(Qt::NoBrush);
            p->drawRoundedRect(card.adjusted(1, 1, -1, -1), 20, 20);
        }
        const QRectF inner = card.adjusted(14, 10, -14, -10);
        const QRectF orb(rtl ? inner.right() - 40 : inner.left(), inner.top(), 40, 40);
        p->setPen(QPen(QColor(kOrbBlue.red(), kOrbBlue.green(), kOrbBlue.blue(), 128), 1.4));
        p->setBrush(QColor(kOrbBlue.red(), kOrbBlue.green(), kOrbBlue.blue(), 40));
        p->drawEllipse(orb.adjusted(0.7, 0.7, -0.7, -0.7));
        const double iconSide = 0.44 * 40;
        const Icon icon = item->message.mediaKind == MediaKind::voice ? Icon::mic : Icon::document;
        paintIcon(*p, icon,
            QRectF(orb.center() - QPointF(iconSide / 2, iconSide / 2), QSizeF(iconSide, iconSide)), kOrbBlue);
        const QRectF share(rtl ? inner.left() : inner.right() - 18, inner.center().y() - 9, 18, 18);
        paintChatGlyph(*p, ChatGlyph::share, share, QBrush(tokens.textMuted));
        const double textLeft = rtl ? share.right() + 12 : orb.right() + 12;
        const double textRight = rtl ? orb.left() - 12 : share.left() - 12;
        const QRectF textBox(textLeft, inner.top() + 2, std::max(0.0, textRight - textLeft), 36);
        const QFont titleFont = quorvelFont(14, 600);
        const QFont subFont = quorvelFont(11.5);
        const Qt::Alignment align = Qt::AlignVCenter | (rtl ? Qt::AlignRight : Qt::AlignLeft);
        p->setFont(titleFont);
        p->setPen(tokens.textPrimary);
        p->drawText(QRectF(textBox.left(), textBox.top(), textBox.width(), 19), align,
            QFontMetricsF(titleFont).elidedText(
                filestab::title(item->message, L10n::of(_view)), Qt::ElideRight, textBox.width()));
        p->setFont(subFont);
        p->setPen(tokens.textMuted);
        p->drawText(QRectF(textBox.left(), textBox.top() + 20, textBox.width(), 16), align,
            QFontMetricsF(subFont).elidedText(
                index.data(Qt::ToolTipRole).toString(), Qt::ElideRight, textBox.width()));
        p->restore();
    }

private:
    QListView* _view;
};

QListView* makeList(bool grid)
{
    auto* list = new QListView;
    list->setFrameShape(QFrame::NoFrame);
    list->setUniformItemSizes(true);
    list->setSelectionMode(QAbstractItemView::NoSelection);
    list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list->setMouseTracking(false);
    list->viewport()->setAutoFillBackground(false);
    list->setAutoFillBackground(false);
    list->setStyleSheet(QStringLiteral("QListView { background: transparent; }"));
    if (grid) {
        list->setObjectName(QStringLiteral("mediaGrid"));
    } else {
        list->setObjectName(QStringLiteral("fileRows"));
    }
    list->setCursor(Qt::PointingHandCursor);
    return list;
}

QCoro::Task<void> loadThumb(AppState& app, std::weak_ptr<bool> alive, QString id, QString path,
    std::optional<QString> key, picture::Kind kind, int side, QHash<QString, QImage>* thumbs,
    QSet<QString>* loading, QListView* view)
{
    auto reading = app.media().readSealed(path, key);
    const std::optional<QByteArray> plain = co_await std::move(reading);
    // A tab closed meanwhile shows no picture: none is decoded for it, here or in the pool's queue,
    // where it would hold up whatever is asked next (the next tab's index among them).
    if (alive.expired())
        co_return;
    QImage image;
    if (plain) {
        auto decoding = offThread([bytes = *plain, side, alive, kind] {
            if (alive.expired())
                return QImage();
            // Kept at twice the tile's size: enough for a sharp tile, small for 5,000 of them.
            return picture::decode(bytes, kind, QSize(2 * side, 2 * side), Qt::KeepAspectRatioByExpanding);
        });
        image = co_await std::move(decoding);
    }
    if (!alive.lock())
        co_return;
    loading->remove(id);
    // A picture that cannot be opened keeps the plain tile.
    thumbs->insert(id, image);
    view->viewport()->update();
}

void saveWithDialog(QWidget* context, const QString& path, const QString& name, std::function<void()> done)
{
    // The plaintext copy goes once the dialog has answered, whatever the answer.
    savedialog::saveCopy(context, L10n::of(context).t("file_save"), path, name,
        [done = std::move(done)](const std::optional<QString>&) { done(); });
}

QCoro::Task<void> shareCopy(
    AppState& app, QPointer<FilesScreen> self, Message message, FilesScreen::Saver saver)
{
    auto copying = app.media().mediaTmpPlain(message);
    const std::optional<QString> path = co_await std::move(copying);
    if (!path)
        co_return;
    AppState* state = &app;
    const QString tmp = *path;
    auto release = [state, tmp] { runOnState(*state, state->media().releaseTmp(tmp)); };
    if (!self) {
        release();
        co_return;
    }
    saver(self, tmp, filestab::title(message), std::move(release));
}

} // namespace

// ---- Model

int FilesListModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int((_items.size() + _columns - 1) / _columns);
}

QVariant FilesListModel::data(const QModelIndex& index, int role) const
{
    const filestab::Item* item = itemAt(index.row() * _columns);
    if (!item)
        return {};
    if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole)
        return filestab::title(item->message, L10n::of(qobject_cast<const QWidget*>(QObject::parent())));
    if (role == Qt::ToolTipRole)
        return filestab::subtitle(
            *item, Clock::instance().now(), L10n::of(qobject_cast<const QWidget*>(QObject::parent())));
    return {};
}

void FilesListModel::setItems(QList<filestab::Item> items)
{
    beginResetModel();
    _items = std::move(items);
    endResetModel();
}

const filestab::Item* FilesListModel::itemAt(int row) const
{
    return row >= 0 && row < _items.size() ? &_items[row] : nullptr;
}

// ---- Kept index

FilesIndexKeeper& FilesIndexKeeper::of(AppState& app)
{
    if (auto* kept = app.findChild<FilesIndexKeeper*>(QString(), Qt::FindDirectChildrenOnly))
        return *kept;
    return *new FilesIndexKeeper(&app);
}

std::optional<filestab::Lists> FilesIndexKeeper::kept(quint64 stamp) const
{
    if (!_lists || _stamp != stamp)
        return std::nullopt;
    return _lists;
}

void FilesIndexKeeper::keep(quint64 stamp, const filestab::Lists& lists)
{
    _stamp = stamp;
    _lists = lists;
}

// ---- Screen

FilesScreen::FilesScreen(AppState& app, QWidget* parent)
    : QWidget(parent)
    , _app(app)
    , _saver(saveWithDialog)
{
    setObjectName(QStringLiteral("FilesScreen"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* title = ThemedLabel::keyed("nav_files", quorvelFont(20, 800), Tone::primary);
    auto* bar = new QWidget;
    bar->setFixedHeight(56);
    auto* barRow = new QHBoxLayout(bar);
    barRow->setContentsMargins(16, 0, 16, 0);
    barRow->addWidget(title);
    column->addWidget(bar);

    auto* chipRow = new QHBoxLayout;
    chipRow->setContentsMargins(16, 0, 16, 0);
    chipRow->setSpacing(8);
    for (int i = 0; i < filestab::kChipCount; ++i) {
        const auto chip = filestab::Chip(i);
        auto* button = new FileChip(chip);
        connect(button, &QAbstractButton::clicked, this, [this, chip] { selectChip(chip); });
        chipRow->addWidget(button, 1);
        _chips.append(button);
    }
    column->addLayout(chipRow);
    column->addSpacing(4);

    _body = new QStackedWidget;
    _grid = makeList(true);
    _gridModel = new FilesListModel(kColumns, this);
    _grid->setModel(_gridModel);
    auto* tiles = new TileDelegate(this, _grid);
    _grid->setItemDelegate(tiles);
    _grid->setSpacing(0);
    _rows = makeList(false);
    _rowModel = new FilesListModel(1, this);
    _rows->setModel(_rowModel);
    _rows->setItemDelegate(new RowDelegate(_rows));
    // A grid row holds three pictures: the click's position picks one; Enter opens the row's first.
    connect(_grid, &QAbstractItemView::clicked, this, [this, tiles](const QModelIndex& index) {
        const int column = std::max(0, tiles->columnAt(_gridPressX));
        openRow(index.row() * kColumns + column);
    });
    connect(
        _rows, &QAbstractItemView::clicked, this, [this](const QModelIndex& index) { openRow(index.row()); });
    for (QListView* list : {_grid, _rows}) {
        connect(list, &QAbstractItemView::activated, this, [this, list](const QModelIndex& index) {
            if (QApplication::mouseButtons() == Qt::NoButton)
                openRow(index.row() * (list == _grid ? kColumns : 1));
        });
    }
    _grid->viewport()->installEventFilter(this);
    _empty = new QWidget;
    auto* emptyColumn = new QVBoxLayout(_empty);
    emptyColumn->addStretch();
    _emptyOrb = new QWidget;
    auto* orbRow = new QHBoxLayout(_emptyOrb);
    orbRow->setContentsMargins(0, 0, 0, 0);
    emptyColumn->addWidget(_emptyOrb);
    emptyColumn->addSpacing(14);
    _emptyText = new ThemedLabel(QString(), quorvelFont(14), Tone::muted, Qt::AlignHCenter);
    _emptyText->setObjectName(QStringLiteral("filesEmpty"));
    emptyColumn->addWidget(_emptyText);
    emptyColumn->addStretch();
    for (QWidget* page : {static_cast<QWidget*>(_grid), static_cast<QWidget*>(_rows), _empty}) {
        auto* holder = new QWidget;
        auto* pad = new QVBoxLayout(holder);
        pad->setContentsMargins(16, 0, 16, 0);
        pad->addWidget(page);
        _body->addWidget(holder);
    }
    column->addWidget(_body, 1);

    // A hidden tab only notes the change and reads the state again when it is shown.
    _changes = _app.changes().subscribe(filestab::shows(), [this](const StateChangeBatch&) {
        if (isVisible())
            rebuild();
        else
            _stale = true;
    });

    // The stored index is read when the tab is built, and again whenever what the loaded
    // conversations hold of media changes (a picture sent or received, one deleted). It usually
    // arrives within a few frames; listing the loaded conversations first would cost the event loop
    // more than taking the index, and that list's thumbnails would hold up the pool the index is
    // prepared on. So until it arrives the chips show their names alone, and the loaded
    // conversations are listed only when the index is late or cannot be read.
    labelChips();
    // The index the last tab read, while nothing it lists has moved since: listed at once.
    const quint64 stamp = loadedMediaStamp();
    if (auto kept = FilesIndexKeeper::of(_app).kept(stamp)) {
        _index = std::move(kept);
        _indexStamp = stamp;
        rebuild();
        return;
    }
    readIndex();
    _indexWait.start(kIndexWaitMs, [this] {
        if (isVisible()) {
            listLoaded();
        } else {
            _loadedDue = true;
            _stale = true;
        }
    });
    showChip();
}

void FilesScreen::listLoaded()
{
    _indexWait.stop();
    _loadedDue = true;
    rebuild();
}

quint64 FilesScreen::loadedMediaStamp() const
{
    // Order-free: the same media in the same conversations give the same stamp.
    quint64 stamp = 0;
    quint64 count = 0;
    for (const Conversation& conversation : _app.conversations().all()) {
        if (conversation.contact.demo)
            continue;
        for (const Message& message : conversation.messages) {
            if (!filestab::listable(message))
                continue;
            stamp += qHash(message.id, qHash(conversation.contact.id));
            ++count;
        }
        // The index carries each item's contact, whose name the rows show; a chat cleared of history
        // that was not loaded changes only whether its history is complete.
        stamp += qHash(conversation.contact.nickname, qHash(conversation.contact.id) ^ 0x5bd1e995u)
            + (conversation.historyComplete ? 0x27d4eb2fu : 0u);
    }
    return stamp ^ (count * 0x9e3779b97f4a7c15ULL);
}

void FilesScreen::readIndex()
{
    if (_indexReading) {
        _indexAgain = true;
        return;
    }
    _indexReading = true;
    _indexStamp = loadedMediaStamp();
    runOnState(_app, loadIndex(_app, _alive, this));
}

QCoro::Task<void> FilesScreen::loadIndex(AppState& app, std::weak_ptr<bool> alive, FilesScreen* self)
{
    std::optional<QList<QPair<Message, Contact>>> rows;
    try {
        auto loading = app.media().loadMediaIndex();
        rows = co_await std::move(loading);
    } catch (const std::exception&) {
        // The tab stays on the loaded messages.
    }
    if (!alive.lock())
        co_return;
    if (!rows) {
        self->indexRead();
        if (!self->_index)
            self->listLoaded();
        co_return;
    }
    // Paths resolved, files looked for (once each) and the lists sorted off the event loop: with
    // thousands of items the tab would otherwise stall. The copy of the disk answers already
    // known spares asking again for what the loaded conversations showed.
    struct Prepared {
        filestab::Lists lists;
        filestab::DiskCheck disk;
    };
    const int checksThen = self->_disk.checks();
    // Held by pointer: the job may be copied on its way to the pool, and a shared list would be
    // copied whole when its items are moved out.
    auto pairs = std::make_shared<QList<QPair<Message, Contact>>>(std::move(*rows));
    const auto resolve
        = [root = app.storageRoot(), legacy = app.legacyMediaDir()](QList<QPair<Message, Contact>>& entries) {
              for (auto& pair : entries) {
                  Message& message = pair.first;
                  if (message.mediaPath && !message.mediaPath->isEmpty()
                      && !filestab::alreadyResolved(*message.mediaPath, root))
                      message.mediaPath = AppState::resolveMediaPath(*message.mediaPath, root, legacy);
              }
          };
    filestab::DiskCheck disk = self->_disk;
    // Nothing shown yet: the newest items (the index comes newest first) are prepared alone and
    // shown while the rest is. Their disk answers, and the folder listing read for them, serve the
    // whole index after.
    if (!self->_built && pairs->size() > kFirstPage) {
        auto paging = offThread([pairs, resolve, disk = std::move(disk)]() mutable {
            QList<QPair<Message, Contact>> head = pairs->first(kFirstPage);
            resolve(head);
            Prepared out;
            out.lists = filestab::sortItems(std::move(head), disk);
            out.disk = std::move(disk);
            return out;
        });
        Prepared page = co_await std::move(paging);
        if (!alive.lock())
            co_return;
        disk = std::move(page.disk);
        if (!self->_built && !self->_index) {
            self->_firstPage = std::move(page.lists);
            // Something is listed: the loaded conversations need not stand in.
            self->_indexWait.stop();
            self->rebuild();
        }
    }
    auto preparing = offThread([pairs, resolve, disk = std::move(disk)]() mutable {
        resolve(*pairs);
        Prepared out;
        out.lists = filestab::sortItems(std::move(*pairs), disk);
        out.disk = std::move(disk);
        return out;
    });
    Prepared prepared = co_await std::move(preparing);
    if (!alive.lock())
        co_return;
    self->_disk.adopt(std::move(prepared.disk), checksThen);
    // The folders' listings served the first build; later items are few and looked for singly.
    self->_disk.forgetFolders();
    self->_index = std::move(prepared.lists);
    self->_firstPage.reset();
    FilesIndexKeeper::of(app).keep(self->_indexStamp, *self->_index);
    self->_indexWait.stop();
    self->indexRead();
    self->rebuild();
}

void FilesScreen::indexRead()
{
    _indexReading = false;
    if (std::exchange(_indexAgain, false))
        readIndex();
}

FilesScreen::~FilesScreen()
{
    *_alive = false;
}

QAbstractButton* FilesScreen::chipButton(filestab::Chip chip) const
{
    return _chips.value(int(chip));
}

QList<filestab::Item> FilesScreen::gather() const
{
    QList<filestab::Item> items;
    for (const Conversation& conversation : homelocal::conversationsLocal(_app)) {
        if (conversation.contact.demo)
            continue;
        for (const Message& message : conversation.messages) {
            // Only what can be listed is copied.
            if (!filestab::listable(message))
                continue;
            items.append({message, conversation.contact});
        }
    }
    return items;
}

void FilesScreen::rebuild()
{
    // Until the index (or its first page) arrives or is late, nothing is listed.
    if (!_index && !_loadedDue && !_firstPage)
        return;
    if (_index && !_indexReading && loadedMediaStamp() != _indexStamp)
        readIndex();
    // The stored index comes sorted already; until it arrives, its first page or the loaded
    // conversations are.
    const bool partial = !_index && !_loadedDue;
    filestab::Lists next = _index ? *_index : partial ? *_firstPage : filestab::sortItems(gather(), _disk);
    const auto same = [](const QList<filestab::Item>& a, const QList<filestab::Item>& b) {
        if (a.isSharedWith(b))
            return true;
        if (a.size() != b.size())
            return false;
        for (qsizetype i = 0; i < a.size(); ++i) {
            // The contact's name too: the rows show it.
            if (a[i].message.id != b[i].message.id || a[i].contact.id != b[i].contact.id
                || a[i].contact.nickname != b[i].contact.nickname)
                return false;
        }
        return true;
    };
    // Most notifications change nothing listed here: the views are left alone then.
    if (_built && partial == _partial && same(next.pictures, _lists.pictures)
        && same(next.files, _lists.files) && same(next.voice, _lists.voice))
        return;
    _built = true;
    _partial = partial;
    _lists = std::move(next);
    labelChips();
    showChip();
}

void FilesScreen::labelChips()
{
    if (_chips.size() < filestab::kChipCount)
        return;
    const L10n l10n = L10n::of(this);
    for (int i = 0; i < filestab::kChipCount; ++i) {
        const auto chip = filestab::Chip(i);
        // A first page's counts would say too little.
        _chips[i]->setText(_built && !_partial ? filestab::chipLabel(chip, int(_lists.of(chip).size()), l10n)
                                               : filestab::chipName(chip, l10n));
    }
}

void FilesScreen::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::LocaleChange || event->type() == QEvent::ParentChange) {
        labelChips();
        showChip();
    }
    QWidget::changeEvent(event);
}

bool FilesScreen::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == _grid->viewport() && event->type() == QEvent::MouseButtonPress)
        _gridPressX = static_cast<QMouseEvent*>(event)->position().x();
    return QWidget::eventFilter(watched, event);
}

void FilesScreen::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (_stale) {
        _stale = false;
        rebuild();
    }
}

void FilesScreen::selectChip(filestab::Chip chip)
{
    _chip = chip;
    showChip();
}

void FilesScreen::showChip()
{
    for (int i = 0; i < _chips.size(); ++i) {
        _chips[i]->setChecked(i == int(_chip));
        _chips[i]->update();
    }
    // Nothing listed yet: the body stays blank rather than say the chip is empty.
    if (!_built)
        return;
    const QList<filestab::Item>& items = _lists.of(_chip);
    // A chip the first page has nothing for may yet have items: blank, not empty.
    if (items.isEmpty() && !_partial) {
        _gridModel->setItems({});
        _rowModel->setItems({});
        delete _emptyOrb->layout()->takeAt(0);
        for (QWidget* old : _emptyOrb->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
            old->deleteLater();
        static_cast<QHBoxLayout*>(_emptyOrb->layout())
            ->addWidget(new IconOrb(chipIcon(_chip), kOrbBlue, 64), 0, Qt::AlignHCenter);
        _emptyText->setPlainText(filestab::emptyText(_chip, L10n::of(this)));
        _body->setCurrentIndex(2);
        return;
    }
    if (_chip == filestab::Chip::media) {
        _rowModel->setItems({});
        _gridModel->setItems(items);
        _body->setCurrentIndex(0);
    } else {
        _gridModel->setItems({});
        _rowModel->setItems(items);
        _body->setCurrentIndex(1);
    }
}

QImage FilesScreen::thumbnail(const filestab::Item& item, int side) const
{
    const QString& id = item.message.id;
    const auto it = _thumbs.constFind(id);
    if (it != _thumbs.cend())
        return *it;
    if (!_loading.contains(id) && item.message.mediaPath) {
        _loading.insert(id);
        auto* self = const_cast<FilesScreen*>(this);
        runOnState(self->_app,
            loadThumb(self->_app, _alive, id, *item.message.mediaPath, item.message.mediaKey,
                item.message.mediaKind == MediaKind::sticker ? picture::Kind::sticker : picture::Kind::photo,
                side, &self->_thumbs, &self->_loading, _grid));
    }
    return {};
}

void FilesScreen::openRow(int row)
{
    const QList<filestab::Item>& items = _lists.of(_chip);
    if (row < 0 || row >= items.size())
        return;
    const filestab::Item item = items[row];
    if (_chip == filestab::Chip::media) {
        FullScreenMedia::open(this, _app, item.message.mediaPath, item.message.mediaKey, std::nullopt, 0);
        return;
    }
    share(item);
}

void FilesScreen::share(const filestab::Item& item)
{
    runOnState(_app, shareCopy(_app, QPointer<FilesScreen>(this), item.message, _saver));
}
