// The signed-in shell: the four tabs (Chats, Calls, Files, Settings), kept alive in a stack. From
// 880 px of width a rail, the list pane and a detail pane in which conversations open through the
// two-pane scope; below that the tabs stand above a bottom bar and a conversation is a pushed screen.
// Crossing the breakpoint builds the tabs afresh; the tab and the open conversation survive. A tab's
// screen is built when it is first shown, so that a start pays only for the chats tab.
#pragma once

#include "screens/chats/home_models.h"
#include "state/state_changes.h"

#include <QPointer>
#include <QWidget>

#include <array>
#include <functional>
#include <optional>

class AppState;
class QStackedWidget;
class QShortcut;
class Navigator;
class Route;

// Makes the conversation screen for a contact id. Until the conversation screen is wired in, the
// default makes a plain stand-in page.
using ConversationFactory = std::function<QWidget*(const QString& contactId, QWidget* parent)>;
ConversationFactory defaultConversationFactory();

// The scope of the wide layout: the open conversation and the way to open and close it. Views inside
// the wide layout find it with maybeOf; there is none in the narrow layout or in pushed routes.
class TwoPaneScope : public QWidget {
    Q_OBJECT
public:
    explicit TwoPaneScope(QWidget* parent = nullptr);

    static TwoPaneScope* maybeOf(const QWidget* context);
    // Set on the detail pane's own navigator, which lies inside the scope.
    static constexpr const char* kPaneNavigatorProperty = "quorvelPaneNavigator";

    const std::optional<QString>& selectedId() const { return _selectedId; }
    // Emits selectedIdChanged only when the id differs.
    void setSelectedId(const std::optional<QString>& id);

    void onOpen(const QString& contactId) const;
    void onClose() const;
    void setCallbacks(std::function<void(const QString&)> open, std::function<void()> close);

Q_SIGNALS:
    void selectedIdChanged();

private:
    std::optional<QString> _selectedId;
    std::function<void(const QString&)> _open;
    std::function<void()> _close;
};

class HomeScreen : public QWidget {
    Q_OBJECT
public:
    explicit HomeScreen(AppState& state, ConversationFactory factory = {}, QWidget* parent = nullptr);
    ~HomeScreen() override;

    // The factory of the nearest home screen above `context`, else the default one.
    static ConversationFactory factoryFor(const QWidget* context);

    bool wide() const { return _wide; }
    int tab() const { return _tab; }
    void selectTab(int index);
    const std::optional<QString>& selectedId() const { return _selectedId; }
    // The tab screens of the current layout, in tab order; null for a tab not shown since the layout
    // was built.
    QWidget* tabScreen(int index) const;
    // The detail pane's content: the open conversation or the placeholder; null in the narrow layout.
    QWidget* detail() const { return _detail; }
    TwoPaneScope* scope() const { return _scope; }
    const ConversationFactory& factory() const { return _factory; }

    void openConversation(const QString& contactId);
    void closePane();
    // Shows `page` in the detail pane over the placeholder, in a navigator of the pane's own (so
    // that its back button and the pages it pushes stay in the pane); null in the narrow layout.
    Route* showInPane(QWidget* page, const QString& name);
    // Opens `page` where a conversation opens: in the detail pane while the wide home screen is
    // what the user sees (`context` inside it, or only sheets and dialogs above it), else pushed
    // over the window. Null when there is nowhere to show it (the page is then deleted).
    static Route* openPage(const QWidget* context, QWidget* page, const QString& name);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildLayout(bool wide);
    // Wide enough for two panes while conversations are pushed over this screen (a narrow window
    // widened, a group created): they leave the stack and the top one opens in the pane.
    void adoptPushedChats();
    void watchNavigator();
    void refresh();
    void onChanges(const StateChangeBatch& batch);
    void refreshDetail();
    void refreshTabs();
    // Builds the tab's screen in its place of the stack unless it is there already.
    void ensureTab(int index);

    AppState& _state;
    ConversationFactory _factory;
    StateChanges::Subscription _changes;
    int _tab = 0;
    std::optional<QString> _selectedId;
    bool _wide = false;
    bool _built = false;
    QWidget* _content = nullptr;
    QStackedWidget* _stack = nullptr;
    std::array<QWidget*, home::kTabCount> _tabScreens{};
    TwoPaneScope* _scope = nullptr;
    QWidget* _detailPane = nullptr;
    QWidget* _paneLine = nullptr; // the hairline between the list and the detail pane
    QPointer<QWidget> _detail;
    QString _detailFor; // the contact id the detail shows, empty for the placeholder
    QShortcut* _escape = nullptr;
    QPointer<Navigator> _navigator;
    QList<class TabItem*> _items;
};
