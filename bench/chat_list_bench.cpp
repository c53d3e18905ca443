// The chat list with 5,000 conversations: rebuilding the list model (sections and search included),
// and one scroll frame of the list painted at 420 × 800 (the rows a step further down), on its own and
// as the window paints it, over the animated backdrop. Targets: under 20 ms for the model, under 8 ms
// for a frame (wall time: a frame that waits on Qt's painting threads waits on the machine's load).
#include <QApplication>
#include <QImage>
#include <QScrollBar>
#include <QVBoxLayout>

#include <benchmark/benchmark.h>

#include "gui_bench_main.h"

#include "screens/chats/chat_list_screen.h"
#include "theme/quorvel_theme.h"
#include "widgets/ambient_background.h"

namespace {

constexpr int kConversations = 5000;


// Conversations as a busy account holds them: every tenth archived, every fiftieth blocked, one in
// twenty a group, most with a last message and some unread.
const QList<Conversation>& sample()
{
    static const QList<Conversation> conversations = [] {
        QList<Conversation> out;
        const QDateTime base = QDateTime::currentDateTime();
        for (int i = 0; i < kConversations; ++i) {
            Contact contact;
            const bool group = i % 20 == 7;
            contact.id = group ? QStringLiteral("g:group%1").arg(i) : QStringLiteral("c%1").arg(i);
            contact.nickname = QStringLiteral("Person number %1").arg(i);
            if (!group)
                contact.accountId = QStringLiteral("acct-%1").arg(i);
            Conversation conversation(contact, {});
            if (i % 7 != 0) {
                conversation.messages.append(Message(QStringLiteral("m%1").arg(i),
                    QStringLiteral("The last thing said in conversation %1, long enough to be cut").arg(i),
                    i % 3 == 0, base.addSecs(-60LL * i)));
            }
            conversation.unread = i % 5 == 0 ? i % 13 : 0;
            out.append(conversation);
        }
        return out;
    }();
    return conversations;
}

chatlist::Lookup lookup()
{
    chatlist::Lookup l;
    l.display = [](const Contact& c) {
        return (c.isGroup() ? QStringLiteral("::") : QStringLiteral(":")) + c.nickname;
    };
    l.blocked = [](const std::optional<QString>& a) { return a && a->endsWith(QLatin1String("50")); };
    l.archived = [](const std::optional<QString>& a) { return a && a->endsWith(QLatin1Char('3')); };
    return l;
}

void BM_ChatListModelRebuild(benchmark::State& state)
{
    ChatListModel model;
    const auto l = lookup();
    const QString query = state.range(0) ? QStringLiteral(" NUMBER 4 ") : QString();
    for (auto _ : state) {
        model.rebuild(sample(), l, query);
        benchmark::DoNotOptimize(model.rowCount());
    }
    state.counters["rows"] = model.rowCount();
}
BENCHMARK(BM_ChatListModelRebuild)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The list view lays its rows out again after every rebuild; this is what a state change costs.
class LaidOutView : public ChatListView {
public:
    void layoutNow() { executeDelayedItemsLayout(); }
};

void BM_ChatListRebuildWithLayout(benchmark::State& state)
{
    auto* model = new ChatListModel;
    LaidOutView view;
    view.setModel(model);
    model->setParent(&view);
    view.setItemDelegate(new ChatListDelegate(&view, [](int) { return chatrow::RowView{}; }));
    view.resize(420, 800);
    const auto l = lookup();
    for (auto _ : state) {
        model->rebuild(sample(), l, {});
        view.layoutNow();
        benchmark::DoNotOptimize(view.verticalScrollBar()->maximum());
    }
}
BENCHMARK(BM_ChatListRebuildWithLayout)->Unit(benchmark::kMillisecond);

// A list view with the rows of sample() as the chats screen paints them.
void setUpList(ChatListView& view)
{
    QuorvelThemeController::instance().setMode(ThemeMode::dark, false);
    auto* model = new ChatListModel;
    model->rebuild(sample(), lookup(), {});
    view.setModel(model);
    model->setParent(&view);
    const QDateTime now = QDateTime::currentDateTime();
    view.setItemDelegate(new ChatListDelegate(&view, [model, now](int row) {
        chatrow::RowInputs in;
        in.conversation = model->conversationAt(row);
        if (!in.conversation)
            return chatrow::RowView{};
        in.label = QStringLiteral(":") + in.conversation->contact.nickname;
        in.now = now;
        return chatrow::rowView(in);
    }));
}

void BM_ChatListScrollFrame(benchmark::State& state)
{
    ChatListView view;
    setUpList(view);
    view.resize(420, 800);
    view.show();
    QApplication::processEvents();
    QImage image(420, 800, QImage::Format_ARGB32_Premultiplied);
    QScrollBar* bar = view.verticalScrollBar();
    int position = 0;
    for (auto _ : state) {
        position = (position + 37) % std::max(1, bar->maximum());
        bar->setValue(position);
        image.fill(Qt::transparent);
        view.viewport()->render(&image);
        benchmark::DoNotOptimize(image.constBits());
    }
}
BENCHMARK(BM_ChatListScrollFrame)->Unit(benchmark::kMillisecond);

// The same step in a window as the program holds the list: over the backdrop, through the window's
// backing store. The list is translucent, so each scroll repaints the backdrop under all of it.
void BM_ChatListScrollFrameInWindow(benchmark::State& state)
{
    QuorvelThemeController::instance().applyToApplication(); // the program's style, its scroll bars
    auto* screen = new QWidget;
    auto* column = new QVBoxLayout(screen);
    column->setContentsMargins(0, 0, 0, 0);
    auto* view = new ChatListView;
    setUpList(*view);
    column->addWidget(view);
    AmbientBackground window(screen, false);
    window.resize(420, 800);
    window.show();
    QApplication::processEvents();
    QScrollBar* bar = view->verticalScrollBar();
    int position = 0;
    for (auto _ : state) {
        position = (position + 37) % std::max(1, bar->maximum());
        bar->setValue(position);
        view->viewport()->repaint();
    }
}
BENCHMARK(BM_ChatListScrollFrameInWindow)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    return runGuiBenchmarks(argc, argv);
}
