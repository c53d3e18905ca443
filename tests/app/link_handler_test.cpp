// Opened links: which texts are invites, links that wait for boot, and the confirmation every link
// needs before it adds a contact (adding one sends the user's picture and device list to it).
#include <QApplication>

#include <gtest/gtest.h>

#include <coroutine>
#include <deque>

#include "app/link_handler.h"
#include "platform/deep_link_service.h"

namespace {

// The parse table below spells this id out again inside its links, so the two have to change
// together.
const QString kId = QStringLiteral("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
const QString kOtherId = QStringLiteral("11111111-2222-4333-8444-555555555555");

// The questions the handler asks, answered by the test when it chooses.
struct Questions {
    struct Asked {
        QuorvelInvite invite;
        bool beforeOnboarding;
    };
    // Suspends the asking coroutine every time and parks its handle in waiting, so a question
    // stays open across further links, events or the end of the handler until the test calls
    // reply().
    struct Awaiter {
        Questions* questions;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> handle) { questions->waiting.push_back(handle); }
        bool await_resume() const noexcept { return questions->answer; }
    };

    // Answers the question that has waited longest. With nothing waiting the assertion fails and
    // leaves the method before front() touches an empty deque.
    void reply(bool yes)
    {
        ASSERT_FALSE(waiting.empty());
        // Must be set before the resume, because await_resume() reads this shared field while
        // resume() is still running.
        answer = yes;
        const auto handle = waiting.front();
        // Taken out of the queue before resuming: the resumed handler may ask its next question at
        // once, and that pushes a new handle into waiting from inside resume().
        waiting.pop_front();
        handle.resume();
    }

    QList<Asked> asked;
    std::deque<std::coroutine_handle<>> waiting;
    bool answer = false;
};

// The invite is taken by value because the coroutine outlives the call, while the handler passes
// only a reference. A QCoro task starts running when it is called, so asked has grown by the time
// the handler gets the task back, even though the answer is still open.
QCoro::Task<bool> ask(Questions* questions, QuorvelInvite invite, bool beforeOnboarding)
{
    questions->asked.append({invite, beforeOnboarding});
    co_return co_await Questions::Awaiter{questions};
}

// Equality over text and kind lets a test compare the whole list at once, which checks the order
// and the number of messages as well.
struct Snack {
    QString text;
    SnackKind kind;
    bool operator==(const Snack&) const = default;
};

class LinkHandlerTest : public ::testing::Test {
protected:
    void SetUp() override { makeHandler(); }

    // Also called in the middle of a test to start over with a fresh handler on the same state and
    // link service. The new handler is built before the assignment destroys the old one.
    void makeHandler()
    {
        handler = std::make_unique<LinkHandler>(
            state, links,
            [this](const QuorvelInvite& invite, bool before) { return ask(&questions, invite, before); },
            [this](const QString& text, SnackKind kind) {
                snacks.append({text, kind});
            });
        // The test does this wiring itself, so that a change of the state releases the deferred
        // links. With the handler as the receiver, Qt drops the connection when the handler is
        // destroyed.
        QObject::connect(&state, &RootStateSource::changed, handler.get(), &LinkHandler::flushDeferredLinks);
    }

    // Sets the flags in a single update, so no half-booted state is seen in between. Tests that
    // treat kId as somebody else's account leave accountId out; passing kId makes links to it the
    // user's own.
    void bootOnboarded(const std::optional<QString>& accountId = std::nullopt)
    {
        state.update([&](RootFlags& f) {
            f.booted = f.dataReady = f.eulaAccepted = f.onboarded = true;
            f.accountId = accountId;
        });
    }

    // An empty handle becomes nullopt, so the link carries no handle at all instead of an empty
    // one.
    static QString link(const QString& id, const QString& handle = {})
    {
        return QuorvelInvite(id, handle.isEmpty() ? std::nullopt : std::optional<QString>(handle)).toUri();
    }

    MemoryRootState state;
    DeepLinkService links;
    Questions questions;
    QList<Snack> snacks;
    // Declared last and therefore destroyed first, while the state, the links, the questions and
    // the snacks it uses still exist.
    std::unique_ptr<LinkHandler> handler;
};

// A row of plain pointers: whatever they point to has to outlive the table. A null handle means
// that the invite must have none.
struct ParseCase {
    const char* text;
    const char* accountId; // null: ignored
    const char* handle;
};

TEST_F(LinkHandlerTest, AsksOnlyForInviteLinksAndBareAccountIds)
{
    // Without a finished boot the links would be deferred and no row would get its question during
    // handleUri().
    bootOnboarded();
    // Has to live as long as the table, whose rows keep its c_str().
    const std::string id = kId.toStdString();
    // The rows cover surrounding spaces, either order of the parameters, and percent decoding
    // (al%20ice becomes "al ice"). Of the short bare texts, six characters pass ("abcdef"), while
    // five and seven are ignored.
    const std::vector<ParseCase> cases = {
        {"quorvel://add?a=0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d&h=bob", id.c_str(), "bob"},
        {"quorvel://add?a=0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", id.c_str(), nullptr},
        {"  quorvel://add?h=al%20ice&a=0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d  ", id.c_str(), "al ice"},
        {"https://relay.quorvel.app/i?a=0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d&h=bob", id.c_str(), "bob"},
        {"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", id.c_str(), nullptr},
        {"abcdef", "abcdef", nullptr},
        {"abcde", nullptr, nullptr},
        {"abcdefg", nullptr, nullptr},
        {"quorvel://add?h=bob", nullptr, nullptr},
        {"quorvel://add?a=", nullptr, nullptr},
        {"https://relay.quorvel.app/other?a=0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", nullptr, nullptr},
        {"mailto:someone@example.org", nullptr, nullptr},
        {"", nullptr, nullptr},
    };
    for (const ParseCase& c : cases) {
        // Emptied for each row, so the size check below counts this row's question alone.
        questions.asked.clear();
        handler->handleUri(QString::fromUtf8(c.text));
        if (!c.accountId) {
            EXPECT_TRUE(questions.asked.isEmpty()) << c.text;
            continue;
        }
        ASSERT_EQ(questions.asked.size(), 1) << c.text;
        EXPECT_EQ(questions.asked[0].invite.accountId(), QString::fromUtf8(c.accountId)) << c.text;
        EXPECT_EQ(questions.asked[0].invite.handle(),
            c.handle ? std::optional<QString>(QString::fromUtf8(c.handle)) : std::nullopt)
            << c.text;
        // An open question would hold back the next row's, which would then look as if its link
        // had been ignored.
        questions.reply(false);
    }
    EXPECT_TRUE(state.added.isEmpty());
    EXPECT_TRUE(snacks.isEmpty());
}

TEST_F(LinkHandlerTest, LinksBeforeBootWaitAndAreHandledInOrderAfterIt)
{
    links.open(link(kId, QStringLiteral("first"))); // the link the application was started with
    // Started after the first link was opened, so that link has to be picked up from the service,
    // while the next two arrive at a running handler.
    handler->start();
    links.open(QStringLiteral("not a link"));
    links.open(link(kOtherId, QStringLiteral("second")));
    // Three texts were opened, but "not a link" is dropped on arrival and takes no place among the
    // deferred ones.
    EXPECT_EQ(handler->deferredLinks().size(), 2);
    EXPECT_TRUE(questions.asked.isEmpty());

    bootOnboarded();
    EXPECT_TRUE(questions.asked.isEmpty()); // after the next frame, not during the notification
    QApplication::processEvents();
    ASSERT_EQ(questions.asked.size(), 1); // one question at a time
    EXPECT_EQ(questions.asked[0].invite.handle(), QStringLiteral("first"));
    // The yes resumes the handler inside this call: it adds the contact and goes on to the second
    // question before reply() returns, so no event processing is needed here.
    questions.reply(true);
    ASSERT_EQ(questions.asked.size(), 2);
    EXPECT_EQ(questions.asked[1].invite.handle(), QStringLiteral("second"));
    questions.reply(true);

    ASSERT_EQ(state.added.size(), 2);
    EXPECT_EQ(state.added[0].accountId(), kId);
    EXPECT_EQ(state.added[1].accountId(), kOtherId);
    // U+2068 and U+2069 are the Unicode isolate marks around the handle. They keep a right-to-left
    // handle from reordering the rest of the sentence.
    EXPECT_EQ(snacks,
        (QList<Snack>{{QStringLiteral("Added \u2068:first\u2069 — say hello"), SnackKind::success},
            {QStringLiteral("Added \u2068:second\u2069 — say hello"), SnackKind::success}}));
    EXPECT_TRUE(handler->deferredLinks().isEmpty());
}

TEST_F(LinkHandlerTest, NoLinkAddsAContactWithoutTheUsersYes)
{
    bootOnboarded();
    handler->handleUri(link(kId, QStringLiteral("mallory")));
    ASSERT_EQ(questions.asked.size(), 1);
    EXPECT_FALSE(questions.asked[0].beforeOnboarding);
    questions.reply(false);
    EXPECT_TRUE(state.added.isEmpty());
    EXPECT_TRUE(snacks.isEmpty());

    // What the question shows: the account id and the handle, and what adding shares.
    const ConfirmQuestion question = inviteQuestion(QuorvelInvite(kId, QStringLiteral("mallory")), false);
    EXPECT_TRUE(question.body.contains(kId));
    EXPECT_TRUE(question.body.contains(QStringLiteral(":mallory")));
    EXPECT_TRUE(question.body.contains(QStringLiteral("profile picture")));
    // An invite without a handle says so, rather than leaving the user to notice that something is
    // absent.
    EXPECT_TRUE(inviteQuestion(QuorvelInvite(kId), false).body.contains(QStringLiteral("Handle: none")));
}

TEST_F(LinkHandlerTest, ALinkBeforeOnboardingIsAskedAboutAndKeptForTheEndOfOnboarding)
{
    // Booted with its data ready, but without onboarding: the link is asked about at once instead
    // of being deferred, yet a yes can't add the contact so far.
    state.update([](RootFlags& f) { f.booted = f.dataReady = true; });
    handler->handleUri(link(kId, QStringLiteral("bob")));
    ASSERT_EQ(questions.asked.size(), 1);
    EXPECT_TRUE(questions.asked[0].beforeOnboarding);
    EXPECT_TRUE(
        inviteQuestion(questions.asked[0].invite, true).body.contains(QStringLiteral("finish setting up")));
    // Here a yes only stores the invite in the state. There is no contact and no message until
    // onboarding ends.
    questions.reply(true);
    ASSERT_TRUE(state.pendingInvite.has_value());
    EXPECT_EQ(state.pendingInvite->accountId(), kId);
    EXPECT_TRUE(state.added.isEmpty());
    EXPECT_TRUE(snacks.isEmpty());

    // A declined one leaves the kept invite alone.
    handler->handleUri(link(kOtherId));
    questions.reply(false);
    EXPECT_EQ(state.pendingInvite->accountId(), kId);

    state.completeOnboarding();
    // One contact, not two: the declined kOtherId has left no trace.
    ASSERT_EQ(state.added.size(), 1);
    EXPECT_EQ(state.added[0].accountId(), kId);
}

TEST_F(LinkHandlerTest, OwnLinksAndKnownContactsOnlyShowAMessage)
{
    bootOnboarded(kId);
    // A second form of the user's own id. Pasted as bare text, it must be recognised just like the
    // account id in a link.
    state.update([](RootFlags& f) { f.shownId = QStringLiteral("abcdef123456"); });
    handler->handleUri(link(kId));
    handler->handleUri(QStringLiteral("abcdef123456"));
    // Put straight into the state, which makes the contact known without a question or a message
    // of its own.
    state.added.append(QuorvelInvite(kOtherId));
    handler->handleUri(link(kOtherId, QStringLiteral("bob")));
    handler->handleUri(link(kOtherId));
    EXPECT_TRUE(questions.asked.isEmpty());
    const Snack own{
        QStringLiteral("That's your own invite link — share it with a friend instead."), SnackKind::info};
    EXPECT_EQ(snacks,
        (QList<Snack>{own, own,
            {QStringLiteral("You already have a chat with \u2068:bob\u2069."), SnackKind::info},
            {QStringLiteral("You already have a chat with this contact."), SnackKind::info}}));
}

TEST_F(LinkHandlerTest, TheMessagesAndTheQuestionSpeakTheChosenLanguage)
{
    bootOnboarded(kId);
    state.update([](RootFlags& f) { f.locale = QStringLiteral("es"); });
    handler->handleUri(link(kId));
    state.added.append(QuorvelInvite(kOtherId));
    handler->handleUri(link(kOtherId));
    // The expected texts come from the same table the handler uses, so rewording a translation
    // doesn't break this test.
    const L10n spanish(QStringLiteral("es"));
    EXPECT_EQ(snacks,
        (QList<Snack>{{spanish.t("invite_own_link"), SnackKind::info},
            {spanish.t("invite_already_chat").arg(spanish.t("invite_this_contact")), SnackKind::info}}));
    // Guards against a lookup that falls back to English: both sides of the comparison above would
    // then agree and hide it.
    EXPECT_NE(
        snacks[0].text, QStringLiteral("That's your own invite link — share it with a friend instead."));
    // The question names the handle set apart from the sentence, and a scanned code says so.
    const ConfirmQuestion question
        = inviteQuestion(QuorvelInvite(kId, QStringLiteral("mallory")), true, spanish, true);
    EXPECT_EQ(question.title, spanish.t("invite_title"));
    EXPECT_TRUE(question.body.startsWith(spanish.t("invite_asks_scanned")));
    EXPECT_TRUE(question.body.contains(L10n::isolate(QStringLiteral(":mallory"))));
    EXPECT_TRUE(question.body.endsWith(spanish.t("invite_after_setup")));
    EXPECT_EQ(question.confirmLabel, spanish.t("add_contact"));

    // The state's refusal of a contact reads in the chosen language too.
    snacks.clear();
    // The state gives its reason in English, while the snack expected below is the Spanish
    // st_bad_id text, so the translation has to happen on the way from one to the other.
    state.addError
        = QStringLiteral("That Account ID looks incomplete. Copy the full ID from the other device "
                         "(Settings → Connection → tap to copy).");
    handler->handleUri(QStringLiteral("abcdef"));
    questions.reply(true);
    EXPECT_EQ(snacks, (QList<Snack>{{spanish.t("st_bad_id"), SnackKind::error}}));
}

TEST_F(LinkHandlerTest, AStateThatRefusesTheContactShowsItsErrorAndNoneIsAddedTwice)
{
    bootOnboarded();
    state.addError
        = QStringLiteral("That Account ID looks incomplete. Copy the full ID from the other device "
                         "(Settings → Connection → tap to copy).");
    handler->handleUri(QStringLiteral("abcdef"));
    // A yes isn't enough by itself: the state may still refuse, and then its own text is shown as
    // an error in place of the "Added" message.
    questions.reply(true);
    EXPECT_EQ(snacks, (QList<Snack>{{*state.addError, SnackKind::error}}));

    // The contact arrives some other way while the question is open: the yes adds nothing.
    state.addError.reset();
    snacks.clear();
    handler->handleUri(link(kId));
    // The contact was unknown when the question was asked, so the handler has to look again after
    // the answer. A check made only before asking would add it twice.
    state.added.append(QuorvelInvite(kId));
    questions.reply(true);
    EXPECT_EQ(state.added.size(), 1);
    EXPECT_EQ(snacks,
        (QList<Snack>{{QStringLiteral("You already have a chat with this contact."), SnackKind::info}}));
}

TEST_F(LinkHandlerTest, AHandlerGoneWhileAskingEndsQuietly)
{
    bootOnboarded();
    handler->handleUri(link(kId));
    ASSERT_EQ(questions.asked.size(), 1);
    // The question is still suspended with its handle in waiting. The reply below resumes it with
    // a yes after the handler is gone, and the state and snacks, which are still alive, must stay
    // untouched.
    handler.reset();
    questions.reply(true);
    EXPECT_TRUE(state.added.isEmpty());
    EXPECT_TRUE(snacks.isEmpty());
}

} // namespace

TEST_F(LinkHandlerTest, ManyLinksFromOutsideAskOneQuestionAtATimeFromABoundedQueue)
{
    bootOnboarded();
    handler->start();
    // A hundred distinct ids, made by padding the counter to eight digits: 7 gives
    // 00000007-2222-4333-8444-555555555555.
    QStringList ids;
    for (int i = 0; i < 100; ++i)
        ids.append(QStringLiteral("%1-2222-4333-8444-555555555555").arg(i, 8, 10, QLatin1Char('0')));
    for (const QString& id : ids)
        links.open(link(id));
    // The same link again, while it is asked about or waits, is not queued a second time.
    links.open(link(ids.first()));
    // The first link is the one being asked about and the last one is waiting, so both kinds of
    // duplicate are tried.
    links.open(link(ids.last()));
    EXPECT_EQ(questions.asked.size(), 1);
    EXPECT_EQ(questions.waiting.size(), 1u);
    // The open question counts here but not against the cap, hence the extra one.
    EXPECT_LE(handler->queuedInvites(), 1 + LinkHandler::kMaxWaitingLinks);
    // Each no lets the handler ask the next question, which puts a new handle into waiting, so the
    // loop runs until the handler's own queue is drained.
    while (!questions.waiting.empty())
        questions.reply(false);
    ASSERT_EQ(questions.asked.size(), 1 + LinkHandler::kMaxWaitingLinks);
    // The first one and the newest others.
    EXPECT_EQ(questions.asked.first().invite.accountId(), ids.first());
    EXPECT_EQ(questions.asked.last().invite.accountId(), ids.last());
    EXPECT_EQ(handler->queuedInvites(), 0);

    // Before boot, too, only the newest few wait.
    makeHandler();
    // The new handler shares the state that was booted above, so the flag is taken back before any
    // link arrives.
    state.update([](RootFlags& f) { f.booted = false; });
    handler->start();
    for (const QString& id : ids)
        links.open(link(id));
    EXPECT_EQ(handler->deferredLinks().size(), LinkHandler::kMaxWaitingLinks);
    // Deferred links are kept as their text, so the newest can be compared with the link as it was
    // opened.
    EXPECT_EQ(handler->deferredLinks().last(), link(ids.last()));
}
