// What the home screen's tabs and the smaller screens and sheets hear of: tables of change batches and
// whether each one's filter takes it. Messages, typing and presence reach none of them (the files tab
// alone lists messages), nor does a notice for the user.
#include "screens/calls/call_models.h"
#include "screens/chats/files_models.h"
#include "screens/screen_changes.h"
#include "screens/settings/settings_models.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

// The batch that the posts make, delivered at once.
StateChangeBatch batchOf(const std::function<void(StateChanges&)>& post)
{
    // The source of changes is local, so nothing posted for one table row can leak into the next.
    StateChanges changes;
    StateChangeBatch seen;
    // The subscription is made before anything is posted. The callback assigns rather than
    // appends, so seen holds the latest batch delivered, or stays a default batch if none comes.
    // As the last of the three locals, the subscription is destroyed first, while the objects it
    // refers to still exist.
    auto subscription = changes.subscribe([&](const StateChangeBatch& batch) { seen = batch; });
    post(changes);
    // Delivers within this call, so seen is filled before the return and the tests need no event
    // loop.
    changes.deliverNow();
    return seen;
}

// Checks the filters of the settings, calls and files tabs both ways: a filter that misses a
// change fails, and so does one that takes a change it has no use for.
TEST(TabChanges, EachTabTakesTheKindsItShows)
{
    // Lambdas in the table capture this id by reference, which holds because they run inside this
    // test.
    const QString c = QStringLiteral("c1");
    using Change = ConversationChange;
    // The three flags say whether the tab's filter is expected to match the batch that post makes.
    struct Case {
        const char* name;
        std::function<void(StateChanges&)> post;
        bool settings;
        bool calls;
        bool files;
    };
    // The flags run settings, calls, files. A rename posts the details change and gives false,
    // true, true: the settings tab ignores it, the other two take it. A chat added or gone reaches
    // all three, and a change to the call log reaches settings and calls but not files.
    const Case cases[] = {
        {"notice", [&](StateChanges& s) { s.notice(c, QStringLiteral("too long")); }, false, false, false},
        {"notice, no chat", [](StateChanges& s) { s.notice({}, QStringLiteral("too big")); }, false, false,
            false},
        {"message received", [&](StateChanges& s) { s.appended(c, QStringLiteral("m1")); }, false, false,
            true},
        {"message edited", [&](StateChanges& s) { s.updated(c, QStringLiteral("m1")); }, false, false, true},
        {"message deleted", [&](StateChanges& s) { s.removed(c, QStringLiteral("m1")); }, false, false, true},
        {"page loaded", [&](StateChanges& s) { s.conversation(c, Change::messages); }, false, false, true},
        {"read", [&](StateChanges& s) { s.conversation(c, Change::unread); }, false, false, false},
        {"typing", [&](StateChanges& s) { s.conversation(c, Change::typing); }, false, false, false},
        {"presence", [&](StateChanges& s) { s.conversation(c, Change::presence); }, false, false, false},
        {"order", [&](StateChanges& s) { s.conversation(c, Change::order); }, false, false, false},
        {"renamed", [&](StateChanges& s) { s.conversation(c, Change::details); }, false, true, true},
        {"chat added", [&](StateChanges& s) { s.conversation(c, Change::added); }, true, true, true},
        {"chat gone", [&](StateChanges& s) { s.conversation(c, Change::gone); }, true, true, true},
        {"account", [](StateChanges& s) { s.post(ChangeKind::account); }, true, true, true},
        {"contacts", [](StateChanges& s) { s.post(ChangeKind::contacts); }, true, true, true},
        {"call log", [](StateChanges& s) { s.post(ChangeKind::calls); }, true, true, false},
        {"settings", [](StateChanges& s) { s.post(ChangeKind::settings); }, true, false, false},
        {"lock", [](StateChanges& s) { s.post(ChangeKind::lock); }, true, false, false},
        {"connection", [](StateChanges& s) { s.post(ChangeKind::connection); }, true, false, false},
        {"devices", [](StateChanges& s) { s.post(ChangeKind::devices); }, true, false, false},
        {"groups", [](StateChanges& s) { s.post(ChangeKind::groups); }, false, false, true},
        {"stories", [](StateChanges& s) { s.post(ChangeKind::stories); }, false, false, false},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // One batch is built per row and shown to all three filters, so their answers concern the
        // same change.
        const StateChangeBatch batch = batchOf(row.post);
        EXPECT_EQ(settingsview::shows().matches(batch), row.settings);
        EXPECT_EQ(callhistory::shows().matches(batch), row.calls);
        EXPECT_EQ(filestab::shows().matches(batch), row.files);
    }
}

// Does for the smaller screens and sheets what the test above does for the tabs, with eight
// filters per batch.
TEST(TabChanges, EachScreenTakesTheKindsItShows)
{
    const QString c = QStringLiteral("c1");
    using Change = ConversationChange;
    // Which of the call layer, the group call page, the block sheet, the safety number page, the
    // add-contact sheet, the lock screen, the new group page and the group info sheet take a batch.
    struct Takes {
        // The rows fill these flags by position, so their order must not change without reordering
        // each braced list below. All are bool, so the compiler would not notice a swap.
        bool call, groupCall, block, safety, addContact, lock, createGroup, groupInfo;
    };
    // Takes is a struct of its own so that rows expecting the same answer can share a named value
    // such as none or names.
    struct Case {
        const char* name;
        std::function<void(StateChanges&)> post;
        Takes takes;
    };
    // Empty braces value-initialise the struct, which makes all eight flags false.
    const Takes none{};
    // The screens that follow a conversation's details or its coming and going: the call layer,
    // the new group page and the group info sheet.
    const Takes names{true, false, false, false, false, false, true, true};
    // Read a braced row against the order in Takes. For contacts, {true, false, true, true, false,
    // false, true, true} means the call layer, block sheet, safety number page, new group page and
    // group info sheet take the change, while the group call page, add-contact sheet and lock
    // screen do not. The lock change is taken by the lock screen alone.
    const Case cases[] = {
        {"notice", [&](StateChanges& s) { s.notice(c, QStringLiteral("too long")); }, none},
        {"message received", [&](StateChanges& s) { s.appended(c, QStringLiteral("m1")); }, none},
        {"message edited", [&](StateChanges& s) { s.updated(c, QStringLiteral("m1")); }, none},
        {"message deleted", [&](StateChanges& s) { s.removed(c, QStringLiteral("m1")); }, none},
        {"page loaded", [&](StateChanges& s) { s.conversation(c, Change::messages); }, none},
        {"read", [&](StateChanges& s) { s.conversation(c, Change::unread); }, none},
        {"typing", [&](StateChanges& s) { s.conversation(c, Change::typing); }, none},
        {"presence", [&](StateChanges& s) { s.conversation(c, Change::presence); }, none},
        {"order", [&](StateChanges& s) { s.conversation(c, Change::order); }, none},
        {"renamed", [&](StateChanges& s) { s.conversation(c, Change::details); }, names},
        {"chat added", [&](StateChanges& s) { s.conversation(c, Change::added); }, names},
        {"chat gone", [&](StateChanges& s) { s.conversation(c, Change::gone); }, names},
        {"account", [](StateChanges& s) { s.post(ChangeKind::account); },
            {false, false, false, false, true, true, true, true}},
        {"lock", [](StateChanges& s) { s.post(ChangeKind::lock); },
            {false, false, false, false, false, true, false, false}},
        {"contacts", [](StateChanges& s) { s.post(ChangeKind::contacts); },
            {true, false, true, true, false, false, true, true}},
        {"calls", [](StateChanges& s) { s.post(ChangeKind::calls); },
            {true, true, false, false, false, false, false, false}},
        {"settings", [](StateChanges& s) { s.post(ChangeKind::settings); },
            {true, false, false, false, false, false, false, false}},
        {"groups", [](StateChanges& s) { s.post(ChangeKind::groups); },
            {false, false, false, false, false, false, false, true}},
        {"connection", [](StateChanges& s) { s.post(ChangeKind::connection); }, none},
        {"devices", [](StateChanges& s) { s.post(ChangeKind::devices); }, none},
        {"stories", [](StateChanges& s) { s.post(ChangeKind::stories); }, none},
    };
    for (const Case& row : cases) {
        // Puts the row's name into a failure; the checks below are the same for each row and would
        // not tell which change was at fault.
        SCOPED_TRACE(row.name);
        const StateChangeBatch batch = batchOf(row.post);
        // Each filter is compared with its own flag by name, so one run of a row reports all the
        // screens that disagree and does not stop at the first.
        EXPECT_EQ(screenchanges::callOverlay().matches(batch), row.takes.call);
        EXPECT_EQ(screenchanges::groupCall().matches(batch), row.takes.groupCall);
        EXPECT_EQ(screenchanges::blockSheet().matches(batch), row.takes.block);
        EXPECT_EQ(screenchanges::safetyNumber().matches(batch), row.takes.safety);
        EXPECT_EQ(screenchanges::addContact().matches(batch), row.takes.addContact);
        EXPECT_EQ(screenchanges::lockScreen().matches(batch), row.takes.lock);
        EXPECT_EQ(screenchanges::createGroup().matches(batch), row.takes.createGroup);
        EXPECT_EQ(screenchanges::groupInfo().matches(batch), row.takes.groupInfo);
    }
}

} // namespace
