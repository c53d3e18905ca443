// The rules that choose between two sessions of one key: which start both sides keep when they started
// at the same moment, and which one a message opened on the previous session makes current.
#include "state/sessions/session_keeper.h"

#include "crypto/quorvel_identity.h"

#include <gtest/gtest.h>

namespace {

const QuorvelIdentity& alice()
{
    static const QuorvelIdentity identity = QuorvelIdentity::fromMnemonic(
        QStringLiteral("legal winner thank year wave sausage worth useful legal winner thank yellow"));
    return identity;
}

const QuorvelIdentity& bob()
{
    static const QuorvelIdentity identity = QuorvelIdentity::fromMnemonic(
        QStringLiteral("letter advice cage absurd amount doctor acoustic avoid letter advice cage above"));
    return identity;
}

// A start of `from` towards `to`, nothing sent on it yet.
RatchetSession startOf(const QuorvelIdentity& from, const QuorvelIdentity& to)
{
    return RatchetSession::initiate(from, to.identityPub(), std::nullopt, to.signedPreKeyPair().publicKey);
}

QByteArray ekOf(const RatchetSession& session)
{
    return QByteArray::fromBase64(session.startEk().value_or(QString()).toLatin1());
}

TEST(SessionRules, OfTwoStartsMadeAtOnceBothSidesKeepTheOneWithTheLowerKey)
{
    for (int round = 0; round < 8; ++round) {
        RatchetSession fromAlice = startOf(alice(), bob());
        RatchetSession fromBob = startOf(bob(), alice());
        const SessionKeeper::Text aliceEk = fromAlice.startEk();
        const SessionKeeper::Text bobEk = fromBob.startEk();
        const bool aliceKeeps = SessionKeeper::keepsOwnStart(fromAlice, bobEk, std::nullopt);
        const bool bobKeeps = SessionKeeper::keepsOwnStart(fromBob, aliceEk, std::nullopt);
        // Exactly one side keeps its own start; the other takes it, so both use the same one.
        EXPECT_NE(aliceKeeps, bobKeeps);
        EXPECT_EQ(aliceKeeps, ekOf(fromAlice) < ekOf(fromBob));
    }
}

TEST(SessionRules, AStartIsKeptOnlyWhileNothingCameBackOnItAndOnlyOnce)
{
    RatchetSession low = startOf(alice(), bob());
    RatchetSession high = startOf(alice(), bob());
    if (ekOf(high) < ekOf(low))
        std::swap(low, high);
    const SessionKeeper::Text lowerThanAll = QString::fromLatin1(QByteArray(32, '\0').toBase64());
    const SessionKeeper::Text higherThanAll = QString::fromLatin1(QByteArray(32, '\xff').toBase64());

    // Bob answers Alice's start: something came back on it.
    RatchetSession answered = low;
    SessionResponse atBob = RatchetSession::respond(bob(), answered.encrypt("hi"));
    answered.decrypt(atBob.session.encrypt("back"));
    // A start stored before the starting side kept its key (only the shared form).
    const RatchetSession withoutKey = RatchetSession::fromJson(low.toJson());

    struct Case {
        const char* name;
        const RatchetSession& current;
        SessionKeeper::Text incoming;
        SessionKeeper::Text keptBefore;
        bool keep;
    };
    const std::vector<Case> cases = {
        {"own start, the peer's key is higher", low, higherThanAll, std::nullopt, true},
        {"own start, the peer's key is lower", low, lowerThanAll, std::nullopt, false},
        {"own start kept once already", low, higherThanAll, low.startEk(), false},
        {"kept before against another start of its own", low, higherThanAll, high.startEk(), true},
        {"an answered start", answered, higherThanAll, std::nullopt, false},
        {"a session the peer started", atBob.session, higherThanAll, std::nullopt, false},
        {"a stored start without its key", withoutKey, higherThanAll, std::nullopt, false},
        {"a start of the peer without a key", low, std::nullopt, std::nullopt, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SessionKeeper::keepsOwnStart(c.current, c.incoming, c.keptBefore), c.keep) << c.name;

    // A message opened on the previous session: the lower key wins; without both keys, the one the
    // peer used.
    EXPECT_TRUE(SessionKeeper::prefersPrevious(high, low));
    EXPECT_FALSE(SessionKeeper::prefersPrevious(low, high));
    EXPECT_TRUE(SessionKeeper::prefersPrevious(withoutKey, high));
    EXPECT_TRUE(SessionKeeper::prefersPrevious(high, withoutKey));
}

} // namespace
