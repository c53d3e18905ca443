// The files tab: every picture, file and voice note exchanged in any conversation, newest first, under
// three chips "Media", "Files" and "Voice". Pictures show as a grid of thumbnails that open the
// zoomable viewer; files and voice notes as rows that hand a plaintext copy to the save dialog. The
// rules live in files_models.h.
#pragma once

#include "core/clock.h"
#include "screens/chats/files_models.h"

#include <QAbstractListModel>
#include <QCoroTask>
#include <QHash>
#include <QImage>
#include <QSet>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class AppState;
class QAbstractButton;
class QListView;
class QStackedWidget;
class ThemedLabel;

// The items of one chip, `columns` to a row (three in the picture grid, one in the file rows).
class FilesListModel : public QAbstractListModel {
    Q_OBJECT
public:
    explicit FilesListModel(int columns, QObject* parent = nullptr)
        : QAbstractListModel(parent)
        , _columns(columns)
    {
    }
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    void setItems(QList<filestab::Item> items);
    const QList<filestab::Item>& items() const { return _items; }
    // The item at a position in the chip's list (not a row of the model).
    const filestab::Item* itemAt(int position) const;

private:
    int _columns;
    QList<filestab::Item> _items;
};

// The sorted index of the last files tab, kept with the application state so the next tab built (the
// home screen laid out again, the window reopened) lists at once; it holds while the loaded
// conversations' media and contacts are what they were when it was read.
class FilesIndexKeeper : public QObject {
    Q_OBJECT
public:
    static FilesIndexKeeper& of(AppState& app);
    // The kept lists if they were read at `stamp`.
    std::optional<filestab::Lists> kept(quint64 stamp) const;
    void keep(quint64 stamp, const filestab::Lists& lists);
    void forget() { _lists.reset(); }

private:
    explicit FilesIndexKeeper(QObject* parent)
        : QObject(parent)
    {
    }
    quint64 _stamp = 0;
    std::optional<filestab::Lists> _lists;
};

class FilesScreen : public QWidget {
    Q_OBJECT
public:
    // The hand-over of a plaintext copy (the save dialog); `done` releases the copy and must run once,
    // whatever the answer.
    using Saver = std::function<void(
        QWidget* context, const QString& path, const QString& name, std::function<void()> done)>;

    // How long the tab waits for the stored index before listing the loaded conversations meanwhile:
    // within what still reads as opening at once, and well beyond the few frames the index takes.
    static constexpr qint64 kIndexWaitMs = 100;
    // How many of the newest stored items are prepared first, to show before the rest: more than
    // one screen of tiles or rows holds on any window.
    static constexpr int kFirstPage = 120;

    explicit FilesScreen(AppState& app, QWidget* parent = nullptr);
    ~FilesScreen() override;

    filestab::Chip chip() const { return _chip; }
    void selectChip(filestab::Chip chip);
    const filestab::Lists& lists() const { return _lists; }
    bool indexArrived() const { return _index.has_value(); }
    // Whether the lists were made yet: from the index (its newest items first), or from the loaded
    // conversations once the index is late.
    bool listed() const { return _built; }
    // Whether what is listed is only the index's newest items, the rest still being prepared.
    bool partial() const { return _partial; }
    // How often the disk was asked (once per item).
    int diskChecks() const { return _disk.checks(); }
    QListView* grid() const { return _grid; }
    QListView* rows() const { return _rows; }
    QAbstractButton* chipButton(filestab::Chip chip) const;
    void setSaver(Saver saver) { _saver = std::move(saver); }

    // Opens the item at `row` of the selected chip (the viewer, or the save dialog).
    void openRow(int row);
    // Reads the state again (the state notifies, or a test asks).
    void rebuild();

    // The thumbnail of a picture: the opened picture once it is read, else a null image (and the
    // read starts).
    QImage thumbnail(const filestab::Item& item, int side) const;

protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void showChip();
    // The chips' labels in the window's language: names until something is listed, then with counts.
    void labelChips();
    QList<filestab::Item> gather() const;
    // A stamp of the media the loaded conversations hold and of their contacts' names; the index is
    // read again when it moves.
    quint64 loadedMediaStamp() const;
    void readIndex();
    void indexRead();
    // The index is late (or cannot be read): the loaded conversations are listed meanwhile.
    void listLoaded();
    static QCoro::Task<void> loadIndex(AppState& app, std::weak_ptr<bool> alive, FilesScreen* self);
    void share(const filestab::Item& item);

    AppState& _app;
    filestab::Chip _chip = filestab::Chip::media;
    std::optional<filestab::Lists> _index; // the stored index, sorted into the lists
    std::optional<filestab::Lists> _firstPage; // its newest items, while the rest is prepared
    quint64 _indexStamp = 0; // the loaded conversations' media when the index was last read
    bool _indexReading = false;
    bool _indexAgain = false; // the media changed again while the index was being read
    bool _loadedDue = false; // the loaded conversations may be listed until the index arrives
    Timer _indexWait;
    bool _built = false;
    bool _partial = false; // what is listed is the first page alone
    double _gridPressX = 0; // where the last press on the grid fell, to pick the tile of a row
    bool _stale = false; // the state changed while the tab was hidden
    filestab::DiskCheck _disk;
    filestab::Lists _lists;
    QList<QAbstractButton*> _chips;
    QStackedWidget* _body;
    QListView* _grid;
    QListView* _rows;
    QWidget* _empty;
    ThemedLabel* _emptyText;
    QWidget* _emptyOrb = nullptr;
    FilesListModel* _gridModel;
    FilesListModel* _rowModel;
    Saver _saver;
    StateChanges::Subscription _changes;
    mutable QHash<QString, QImage> _thumbs;
    mutable QSet<QString> _loading;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};
