// What the home screen's tabs hear of: a table of change batches and whether the settings, calls and
// files tabs take each one. Messages, typing and presence reach none of them; a notice without a type
// reaches them all.
#include "screens/call_models.h"
#include "screens/files_models.h"
#include "screens/settings_models.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

// The batch that the posts make, delivered at once.
StateChangeBatch batchOf(const std::function<void(StateChanges&)>& post)
{
    StateChanges changes;
    StateChangeBatch seen;
    auto subscription = changes.subscribe([&](const StateChangeBatch& batch) { seen = batch; });
    post(changes);
    changes.notice();
    changes.deliverNow();
    return seen;
}

TEST(TabChanges, EachTabTakesTheKindsItShows)
{
    const QString c = QStringLiteral("c1");
    using Change = ConversationChange;
    struct Case {
        const char* name;
        std::function<void(StateChanges&)> post;
        bool settings;
        bool calls;
        bool files;
    };
    const Case cases[] = {
        {"untyped", [](StateChanges&) {}, true, true, true},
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
        const StateChangeBatch batch = batchOf(row.post);
        EXPECT_EQ(settingsview::shows(batch), row.settings);
        EXPECT_EQ(callhistory::shows(batch), row.calls);
        EXPECT_EQ(filestab::shows(batch), row.files);
    }
}

} // namespace
