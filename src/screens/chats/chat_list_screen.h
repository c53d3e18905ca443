// The Chats tab: a top bar, the notice after a restore, the search field and one virtualised list
// holding the conversations in their three sections (active, archived, blocked), the empty state and
// the two privacy cards, with the round compose button floating over it. The list is a model and a
// painting delegate; rows are never widgets. Rows swipe both ways (mouse drags and horizontal touchpad
// scrolls): start to end archives, unarchives or unblocks; end to start asks to delete.
#pragma once

#include "screens/chats/home_models.h"
#include "state/state_changes.h"
#include "state/vocabulary/conversation_list.h"

#include <QAbstractListModel>
#include <QDateTime>
#include <QHash>
#include <QListView>
#include <QPixmap>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QWidget>

#include <functional>
#include <memory>

class AppState;
class BackdropSlice;
class QLineEdit;
class Timer;
class TwoPaneScope;
class StoryStrip;

class ChatListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum class Kind { contactsHeader, row, sectionLabel, empty, privacyFooter, hero, bottomMargin };
    struct Item {
        Kind kind = Kind::row;
        int conversation = -1; // index into conversations() for rows
        chatlist::Section section = chatlist::Section::active;
        int indexInSection = 0;
        int sectionSize = 0;
    };
    enum Role { KindRole = Qt::UserRole + 1, ContactIdRole };

    explicit ChatListModel(QObject* parent = nullptr);

    // Rebuilds the items from the conversations (kept as copies of what the rows show: each with its
    // newest message alone).
    void rebuild(
        QList<Conversation> conversations, const chatlist::Lookup& lookup, const QString& searchText);
    // Takes the conversations of `changed` anew when only what their rows show changed (the same
    // conversations in the same order) and reports their rows changed; with `placed` (a conversation
    // moved, or went to or from the archive) the rows are placed anew, and when they keep their kinds
    // and sections the rows from the first to the last that show another conversation are reported
    // changed. False when the rows no longer line up with them (then rebuild). Read from the state's
    // own list: a copy of all of them on every change of one would cost more than the rows.
    bool updateRows(const ConversationList& conversations, const QStringList& changed, bool placed = false);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

    const Item& item(int row) const { return _items[row]; }
    const QList<Conversation>& conversations() const { return _conversations; }
    const Conversation* conversationAt(int row) const;
    const chatlist::Sections& sections() const { return _sections; }
    bool hasQuery() const { return _hasQuery; }
    // The list row of a conversation, -1 when it is not listed.
    int rowOf(const QString& contactId) const;
    // The contact ids of one section, in list order (for tests and the gallery).
    QStringList contactIds(chatlist::Section section) const;

private:
    static QList<Item> itemsOf(const chatlist::Sections& sections, int conversations);
    bool reorderRows(const ConversationList& conversations, const QStringList& changed);

    QList<Conversation> _conversations;
    QList<Item> _items;
    chatlist::Sections _sections;
    chatlist::Lookup _lookup; // of the last rebuild, for the rows' order after a move
    QString _searchText;
    bool _hasQuery = false;
};

// Where a row's parts lie in its rectangle (mirrored right to left).
struct ChatRowGeometry {
    static constexpr int kHeight = 74;
    static constexpr int kSideMargin = 20;
    static constexpr int kAvatar = 46;
    static constexpr int kTextStart = 74;

    static QRect card(const QRect& rowRect);
    static QRectF avatar(const QRect& rowRect, bool rtl);
    static QRectF triDot(const QRect& rowRect, bool rtl);
};

class ChatListView;

class ChatListDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using RowViewSource = std::function<chatrow::RowView(int row)>;
    ChatListDelegate(ChatListView* view, RowViewSource rows);

    void paint(
        QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    // Rows drawn afresh so far (for tests and measurements); a repaint of an unchanged row is not.
    int rowsDrawn() const { return _rowsDrawn; }
    // Forgets every row's drawing, so that the next paint draws each row again.
    void dropLayers() { _layers.clear(); }

private:
    void paintRow(QPainter& p, const QRect& rect, int row, const ChatListModel::Item& item) const;
    // Draws a row from its layer, drawing the layer first when what the row shows has changed.
    void paintRowLayer(QPainter& p, const QRect& rect, int row, const ChatListModel::Item& item) const;
    void paintSwipeBackground(QPainter& p, const QRect& card, int row, double offset, bool rtl) const;
    void paintSectionLabel(QPainter& p, const QRect& rect, const ChatListModel::Item& item) const;
    void paintEmpty(QPainter& p, const QRect& rect) const;
    void paintContactsHeader(QPainter& p, const QRect& rect) const;
    void paintPrivacyFooter(QPainter& p, const QRect& rect) const;
    void paintHero(QPainter& p, const QRect& rect) const;

    ChatListView* _view;
    RowViewSource _rows;
    // Each visible row's drawing, kept while everything it is drawn from stays the same: the
    // backdrop's particles move under the rows, and each of their frames repaints the rows above them.
    struct RowLayer {
        QByteArray key;
        QRect rect; // where it was drawn last, in the view
        QPixmap pixmap;
    };
    mutable QHash<int, RowLayer> _layers;
    mutable int _rowsDrawn = 0;
};

// The list view: scrolling, taps on rows and their parts, long presses and the two swipe gestures.
class ChatListView : public QListView {
    Q_OBJECT
public:
    static constexpr double kSwipeThreshold = 0.4; // of the row's width
    static constexpr int kLongPressMs = 500;
    static constexpr int kTouchpadIdleMs = 180;

    explicit ChatListView(QWidget* parent = nullptr);
    ~ChatListView() override;

    ChatListModel* chatModel() const;
    // The horizontal offset of a row being swiped (0 for every other row).
    double swipeOffset(int row) const { return row == _swipeRow ? _swipeOffset : 0; }
    int swipeRow() const { return _swipeRow; }
    // The time the rows of the paint under way are written against; invalid outside a paint.
    const QDateTime& passNow() const { return _passNow; }

Q_SIGNALS:
    void rowTapped(int row);
    void avatarTapped(int row);
    void actionsRequested(int row);
    void swiped(int row, chatrow::SwipeDirection direction);
    void addContactRequested();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    // Up, Down, Home and End move over the chat rows; Enter opens the chat of the current one.
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight,
        const QList<int>& roles = QList<int>()) override;

private:
    bool isRow(int row) const;
    void finishSwipe();
    void resetSwipe();

    int _pressRow = -1;
    QPoint _pressPos;
    bool _pressed = false;
    bool _swiping = false;
    bool _longPressed = false;
    int _swipeRow = -1;
    double _swipeOffset = 0;
    BackdropSlice* _backdropSlice;
    QDateTime _passNow;
    std::unique_ptr<Timer> _longPress;
    std::unique_ptr<Timer> _touchpadIdle;
};

class ChatsScreen : public QWidget {
    Q_OBJECT
public:
    static constexpr int kPresenceRefreshMs = 20'000;

    explicit ChatsScreen(AppState& state, QWidget* parent = nullptr);
    ~ChatsScreen() override;

    ChatListView* list() const { return _list; }
    ChatListModel* model() const { return _model; }
    QLineEdit* searchField() const { return _search; }
    QWidget* restoreNotice() const { return _notice; }
    QWidget* composeButton() const { return _compose; }
    StoryStrip* storyStrip() const { return _stories; }
    QString myInitialsText() const;

    // The view of one list row, as painted.
    chatrow::RowView rowView(int row) const;

    // Row actions (also reached from tests).
    void openConversation(const QString& contactId);
    void showActions(const QString& contactId);
    void swipe(const QString& contactId, chatrow::SwipeDirection direction);
    void showComposeMenu();

protected:
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void refresh();
    // A batch of typed changes: the rows of conversations whose contents changed, else refresh().
    void onChanges(const StateChangeBatch& batch);
    void attachScope();
    void refreshPresence();
    void placeCompose();

    AppState& _state;
    StateChanges::Subscription _changes;
    ChatListModel* _model;
    ChatListView* _list;
    QLineEdit* _search = nullptr;
    QWidget* _notice;
    QWidget* _topBar;
    QWidget* _lockButton = nullptr;
    QWidget* _diagButtons = nullptr;
    QWidget* _compose;
    class TopAvatar* _avatar = nullptr;
    StoryStrip* _stories = nullptr;
    QPointer<TwoPaneScope> _scope;
    std::unique_ptr<Timer> _presenceTimer;
};
