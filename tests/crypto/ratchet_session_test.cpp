// Sessions between two identities: the key agreement in each of its forms, the
// envelope, its peeks, its parsed form, and the refusals of the responder.
#include "crypto/ratchet_session.h"

#include "core/codec.h"
#include "crypto/primitives.h"
#include "crypto/quorvel_identity.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

// Built once on first use and shared by the tests, which can only read it. Sessions are made anew
// in each test, so no ratchet state passes between them.
const QuorvelIdentity& alice()
{
    static const QuorvelIdentity identity = QuorvelIdentity::fromMnemonic(
        QStringLiteral("legal winner thank year wave sausage worth useful legal "
                       "winner thank yellow"));
    return identity;
}

const QuorvelIdentity& bob()
{
    // The lambda gives a place to change the identity before it becomes const. The device seed is
    // fixed, so the device prekey used further down belongs to the same Bob in each test.
    static const QuorvelIdentity identity = [] {
        QuorvelIdentity id = QuorvelIdentity::fromMnemonic(
            QStringLiteral("letter advice cage absurd amount doctor acoustic avoid "
                           "letter advice cage above"));
        id.setDeviceSeed(QByteArray(32, 0x42));
        return id;
    }();
    return identity;
}

// The public half of the account-level signed prekey, derived once. Tests that address a device
// pass deviceSignedPreKeyPub() in its place.
QByteArray bobSpk()
{
    static const QByteArray key = bob().signedPreKeyPair().publicKey;
    return key;
}

Json decoded(const QString& envelopeText)
{
    return envelope::decode(envelopeText);
}

// Together with decoded() this lets a test open an envelope, change its tree and write it back.
// Damaged trees are written as well, so the refusals come from the code that reads them.
QString reencoded(Json env)
{
    return envelope::encode(env);
}

// The shared form as bytes, for comparing a session before and after a call. What localJson()
// holds is not part of it.
QByteArray state(const RatchetSession& session)
{
    return json::dump(session.toJson());
}

TEST(RatchetSession, PrekeyMessageWithOneTimePrekeyThenConversation)
{
    // Both the id and the public key are set: the id tells Bob which private half to use, and the
    // key goes into Alice's agreement.
    InitiateOptions options;
    options.theirOneTimePreKeyId = 7;
    options.theirOneTimePreKeyPub = bob().oneTimePreKeyPair(7).publicKey;
    RatchetSession a
        = RatchetSession::initiate(alice(), bob().identityPub(), std::nullopt, bobSpk(), options);
    ASSERT_TRUE(a.pending().has_value());

    const QString first = a.encrypt("hi bob", QStringLiteral("devA"));
    // The first encrypt() moves the start into the envelope and clears it from pending(), so tests
    // that look at the start do so before this call.
    EXPECT_FALSE(a.pending().has_value());
    const Json env = decoded(first);
    std::vector<std::string> keys;
    for (auto it = env.begin(); it != env.end(); ++it)
        keys.push_back(it.key());
    // The order is part of the format. "sdev" stands just before "msg", and "dspk" and "pqct" are
    // missing because neither a device prekey nor a post-quantum key was used.
    EXPECT_EQ(keys, (std::vector<std::string>{"t", "ik", "ek", "spk", "otk", "sdev", "msg"}));
    EXPECT_EQ(env["t"], "pkm");
    EXPECT_EQ(env["otk"], 7);
    EXPECT_EQ(env["spk"], 1);
    EXPECT_EQ(env["ik"], codec::base64(alice().identityPub()).toStdString());
    EXPECT_EQ(RatchetSession::typeOf(first), "pkm");
    EXPECT_EQ(RatchetSession::sdevOf(first), QStringLiteral("devA"));
    // The peek hands back the base64 text as it stands in the envelope, not the decoded key.
    EXPECT_EQ(RatchetSession::prekeyIk(first), QString::fromStdString(env["ik"].get<std::string>()));
    EXPECT_FALSE(RatchetSession::prekeyHasPq(first));

    // respond() does two things at once: it builds Bob's session and opens the message that came
    // with the start.
    SessionResponse response = RatchetSession::respond(bob(), first);
    EXPECT_EQ(response.plaintext, "hi bob");
    // A reference into response, which therefore has to stay alive as long as b is used.
    RatchetSession& b = response.session;
    // Bob's session remembers the "ek" of the start it came from, which ties it to that start
    // later on.
    EXPECT_EQ(b.originEk(), QString::fromStdString(env["ek"].get<std::string>()));

    const QString reply = b.encrypt("hi alice");
    EXPECT_EQ(RatchetSession::typeOf(reply), "msg");
    EXPECT_EQ(RatchetSession::sdevOf(reply), std::nullopt);
    EXPECT_EQ(a.decrypt(reply), "hi alice");
    // Alice has opened Bob's reply by now, so her envelopes no longer carry the start and have
    // type "msg".
    const QString second = a.encrypt("second");
    EXPECT_EQ(RatchetSession::typeOf(second), "msg");
    EXPECT_EQ(b.decrypt(second), "second");
}

TEST(RatchetSession, EveryEnvelopeCarriesTheStartUntilThePeerAnswers)
{
    RatchetSession a = RatchetSession::initiate(alice(), bob().identityPub(), std::nullopt, bobSpk());
    const QString first = a.encrypt("lost on the way");
    EXPECT_FALSE(a.pending().has_value()); // the shared form forgets the start as before
    // Stored and read back, as after a restart: the local form still repeats it.
    RatchetSession restored = RatchetSession::fromJson(a.toJson());
    // The shared form has already forgotten the start after the first encrypt(), so the local form
    // has to bring it back. Both forms must be stored for the repeats to survive a restart.
    restored.restoreLocal(a.localJson());
    const QString second = restored.encrypt("second");
    const QString third = restored.encrypt("third");
    for (const QString* later : {&second, &third}) {
        EXPECT_EQ(RatchetSession::typeOf(*later), "pkm");
        // An equal "ek" shows that the start is repeated, not that a new agreement was begun.
        EXPECT_EQ(RatchetSession::prekeyEk(*later), RatchetSession::prekeyEk(first));
    }

    // The first never arrived: the second starts the session on its own, and the third opens on it.
    SessionResponse response = RatchetSession::respond(bob(), second);
    EXPECT_EQ(response.plaintext, "second");
    RatchetSession& b = response.session;
    // The third envelope still has type "pkm", but Bob already has the session, so it goes to
    // decrypt() and not to respond().
    EXPECT_EQ(b.decrypt(third), "third");
    // A repeated start looks like a new one by its type. isReplay() recognises an envelope this
    // session has already opened.
    EXPECT_TRUE(b.isReplay(second));
    // Counting from 0, Bob opened messages 1 and 2 first. The key for message 0 was kept when it
    // was skipped, so the late envelope still opens.
    EXPECT_EQ(b.decrypt(first), "lost on the way"); // late, still opens

    // Bob's answer ends the repeats, in the local form as well.
    EXPECT_EQ(restored.decrypt(b.encrypt("got them")), "got them");
    EXPECT_FALSE(restored.unanswered().has_value());
    EXPECT_FALSE(restored.localJson().contains("unanswered"));
    const QString plain = restored.encrypt("now plain");
    EXPECT_EQ(RatchetSession::typeOf(plain), "msg");
    EXPECT_EQ(b.decrypt(plain), "now plain");
}

TEST(RatchetSession, OneTimePrekeyNeedsBothIdAndKey)
{
    // Variant 0 sets neither half, 1 sets the id alone and 2 sets the key alone.
    for (int variant = 0; variant < 3; ++variant) {
        SCOPED_TRACE(variant);
        InitiateOptions options;
        if (variant == 1)
            options.theirOneTimePreKeyId = 7;
        if (variant == 2)
            options.theirOneTimePreKeyPub = bob().oneTimePreKeyPair(7).publicKey;
        RatchetSession a
            = RatchetSession::initiate(alice(), bob().identityPub(), std::nullopt, bobSpk(), options);
        const QString first = a.encrypt("no otk");
        // Half an option counts as none, and "otk" is written as null. If the id went out without
        // its key in the agreement, Bob would mix in a key that Alice had not used.
        EXPECT_TRUE(decoded(first)["otk"].is_null());
        EXPECT_EQ(RatchetSession::respond(bob(), first).plaintext, "no otk");
    }
}

TEST(RatchetSession, DeviceSignedPrekeyIsChosenByTheFlag)
{
    InitiateOptions options;
    // The flag has to match the prekey passed to initiate(). It travels as "dspk" and tells Bob
    // which of his signed prekeys to use.
    options.deviceSpk = true;
    RatchetSession a = RatchetSession::initiate(
        alice(), bob().identityPub(), std::nullopt, bob().deviceSignedPreKeyPub(), options);
    const QString first = a.encrypt("to your device");
    Json env = decoded(first);
    EXPECT_EQ(env["dspk"], true);
    EXPECT_EQ(RatchetSession::respond(bob(), first).plaintext, "to your device");

    // Without the flag (absent or false) the responder uses its account signed
    // prekey: no session.
    for (const Json& flag : {Json(nullptr), Json(false), Json(1)}) {
        // The null in the list is a marker for removing the key; it is not written into the
        // envelope. The number 1 is there to show that only a real boolean true counts.
        Json changed = env;
        if (flag.is_null())
            changed.erase("dspk");
        else
            changed["dspk"] = flag;
        // Alice mixed in the device prekey and Bob now uses the account one, so their secrets
        // differ and the message fails to authenticate.
        EXPECT_THROW(RatchetSession::respond(bob(), reencoded(changed)), crypto::AuthenticationError);
    }

    // An account-level session never writes the flag.
    RatchetSession plain = RatchetSession::initiate(alice(), bob().identityPub(), std::nullopt, bobSpk());
    EXPECT_FALSE(decoded(plain.encrypt("x")).contains("dspk"));
}

TEST(RatchetSession, PostQuantumKeyOfWrongLengthMeansClassical)
{
    // The lengths are none at all and one byte either side of the valid 1184.
    for (qsizetype size : {0, 1183, 1185}) {
        RatchetSession a
            = RatchetSession::initiate(alice(), bob().identityPub(), QByteArray(size, 3), bobSpk());
        const QString first = a.encrypt("classical");
        EXPECT_FALSE(decoded(first).contains("pqct"));
        // There is no "pqct" and no error: the start is spent like that of any classical session.
        EXPECT_FALSE(a.pending().has_value());
        // Bob opens it without a post-quantum secret, which proves that Alice did not mix one in
        // either.
        EXPECT_EQ(RatchetSession::respond(bob(), first).plaintext, "classical");
    }
}

TEST(RatchetSession, ResponderRefusals)
{
    // One good envelope serves the whole test. Each refusal edits its own copy, so a single change
    // explains each error.
    RatchetSession a = RatchetSession::initiate(alice(), bob().identityPub(), std::nullopt, bobSpk());
    const Json env = decoded(a.encrypt("x"));

    // Returns the text of whatever was thrown, so exact messages can be compared. The fixed "no
    // error" stands for a call that went through.
    const auto errorOf = [](const QString& text) -> std::string {
        try {
            RatchetSession::respond(bob(), text);
        } catch (const std::exception& error) {
            return error.what();
        }
        return "no error";
    };

    Json msg = env;
    msg["t"] = "msg";
    EXPECT_EQ(errorOf(reencoded(msg)), "not a prekey message");
    Json pq = env;
    // The sizes lie one byte either side of the valid 1088. The exact text shows that the length
    // is refused as such and does not surface later as a failed authentication.
    pq["pqct"] = codec::base64(QByteArray(1087, 1)).toStdString();
    EXPECT_EQ(errorOf(reencoded(pq)), "pq_ct_size: 1087");
    pq["pqct"] = codec::base64(QByteArray(1089, 1)).toStdString();
    EXPECT_EQ(errorOf(reencoded(pq)), "pq_ct_size: 1089");
    // Three kinds of unreadable input: text that is not base64, JSON that is not an object, and
    // bytes that are not valid UTF-8. Any error will do, so the wording stays free.
    EXPECT_NE(errorOf(QStringLiteral("%%%")), "no error");
    EXPECT_NE(errorOf(codec::base64("[1,2]")), "no error");
    EXPECT_NE(errorOf(codec::base64("\xff\xfe{")), "no error");

    // These edits cover missing fields, keys one byte too short or too long, wrong types, a
    // negative prekey id and a point that would give an all-zero secret. Each must end in a
    // CryptoError, not in some error of the JSON library.
    const QList<std::function<void(Json&)>> breaks = {
        [](Json& j) { j.erase("ik"); },
        [](Json& j) { j["ik"] = codec::base64(QByteArray(31, 1)).toStdString(); },
        [](Json& j) { j["ek"] = codec::base64(QByteArray(33, 1)).toStdString(); },
        [](Json& j) { j["ek"] = 12; }, [](Json& j) { j["otk"] = -1; }, [](Json& j) { j["otk"] = "7"; },
        [](Json& j) { j.erase("msg"); },
        [](Json& j) { j["msg"]["n"] = codec::base64(QByteArray(8, 1)).toStdString(); },
        [](Json& j) { j["ek"] = codec::base64(QByteArray(32, '\0')).toStdString(); }, // small-order point
    };
    for (qsizetype i = 0; i < breaks.size(); ++i) {
        Json bad = env;
        breaks[i](bad);
        // The index is streamed because the lambdas have no names to print.
        EXPECT_THROW(RatchetSession::respond(bob(), reencoded(bad)), crypto::CryptoError) << i;
    }
    // A one-time prekey that the initiator did not use breaks the agreement.
    Json otk = env;
    // Alice's envelope carried a null "otk". With 3 in its place Bob mixes in a one-time prekey
    // that she did not, and the secrets differ.
    otk["otk"] = 3;
    EXPECT_THROW(RatchetSession::respond(bob(), reencoded(otk)), crypto::AuthenticationError);
    // Unknown keys are ignored.
    Json extra = env;
    extra["future"] = Json::array({1, 2});
    // Readers have to skip keys they do not know, so that a later format can add some without
    // breaking older devices.
    EXPECT_EQ(RatchetSession::respond(bob(), reencoded(extra)).plaintext, "x");
}

TEST(RatchetSession, RepeatedPrekeyMessage)
{
    RatchetSession a = RatchetSession::initiate(alice(), bob().identityPub(), std::nullopt, bobSpk());
    const QString first = a.encrypt("once");
    SessionResponse one = RatchetSession::respond(bob(), first);
    const QByteArray before = state(one.session);
    // The session has already opened this envelope. The second try must fail and must leave the
    // stored state byte for byte the same.
    EXPECT_THROW(one.session.decrypt(first), crypto::AuthenticationError);
    EXPECT_EQ(state(one.session), before);

    // respond() itself keeps no record of starts it has seen, so the same envelope builds a second
    // session. Telling a repeat from a new start is up to the caller.
    SessionResponse two = RatchetSession::respond(bob(), first);
    EXPECT_EQ(two.plaintext, "once");
    // Each response draws a ratchet key of its own, so the two sessions go separate ways even
    // though they open the same text.
    EXPECT_NE(two.session.ratchet().ratchetPublicKey(), one.session.ratchet().ratchetPublicKey());
    // The origin is the same for both, which gives a caller something to match a repeated start
    // against.
    EXPECT_EQ(two.session.originEk(), one.session.originEk());
}

TEST(RatchetSession, FailedDecryptLeavesTheSessionAsItWas)
{
    RatchetSession a = RatchetSession::initiate(alice(), bob().identityPub(), std::nullopt, bobSpk());
    SessionResponse response = RatchetSession::respond(bob(), a.encrypt("start"));
    RatchetSession& b = response.session;
    // Kept unopened until the end, to show that the failed attempts in between do not use up its
    // key.
    const QString good = a.encrypt("good");
    Json env = decoded(good);

    // The edits cover a forged ciphertext, header numbers that are wrong, negative or written as
    // 1e3, an all-zero mac and a missing message. Some fail while being read, others only after
    // keys were derived, and neither may leave a trace.
    const QList<std::function<void(Json&)>> tampers = {
        [](Json& j) { j["msg"]["ct"] = codec::base64("forged").toStdString(); },
        [](Json& j) { j["msg"]["h"]["n"] = 5; },
        [](Json& j) { j["msg"]["h"]["n"] = -1; },
        [](Json& j) { j["msg"]["h"]["pn"] = 1e3; },
        [](Json& j) { j["msg"]["mac"] = codec::base64(QByteArray(16, 0)).toStdString(); },
        [](Json& j) { j.erase("msg"); },
    };
    for (qsizetype i = 0; i < tampers.size(); ++i) {
        Json bad = env;
        tampers[i](bad);
        // Taken anew on each round, so a change is pinned on the edit that caused it.
        const QByteArray before = state(b);
        EXPECT_THROW(b.decrypt(reencoded(bad)), crypto::CryptoError) << i;
        EXPECT_EQ(state(b), before) << i;
    }
    const QByteArray before = state(b);
    EXPECT_THROW(b.decrypt(QStringLiteral("not an envelope")), crypto::CryptoError);
    EXPECT_EQ(state(b), before);
    // After seven failed attempts the untouched envelope still opens. Had one of them moved the
    // chain forward for good, its key would be gone.
    EXPECT_EQ(b.decrypt(good), "good");
}

TEST(RatchetSession, JsonOfBothSidesRestoresWorkingSessions)
{
    InitiateOptions options;
    options.theirOneTimePreKeyId = 9;
    options.theirOneTimePreKeyPub = bob().oneTimePreKeyPair(9).publicKey;
    RatchetSession a
        = RatchetSession::initiate(alice(), bob().identityPub(), std::nullopt, bobSpk(), options);

    // Taken before any encrypt(), while the start is still pending; afterwards the shared form
    // would no longer hold it.
    const Json pendingJson = a.toJson();
    EXPECT_EQ(pendingJson["pending"]["otk"], 9);
    // The stored form writes "dspk" even when it is false, whereas the envelope leaves it out. An
    // absent "pqct" is left out of both.
    EXPECT_EQ(pendingJson["pending"]["dspk"], false);
    EXPECT_FALSE(pendingJson["pending"].contains("pqct"));
    EXPECT_TRUE(pendingJson["origin_ek"].is_null());
    // The key of the own start is kept apart from the shared form, and comes back with it.
    EXPECT_EQ(a.startEk(), QString::fromStdString(pendingJson["pending"]["ek"].get<std::string>()));
    RatchetSession withLocal = RatchetSession::fromJson(pendingJson);
    // fromJson() alone does not know the key of the own start, so whoever loads a session has to
    // call restoreLocal() as well.
    EXPECT_FALSE(withLocal.startEk());
    // The trip through text stands in for storage: what comes back must not depend on the tree
    // still being in memory.
    withLocal.restoreLocal(json::parse(json::dump(a.localJson())));
    EXPECT_EQ(withLocal.startEk(), a.startEk());
    // A second session from the same JSON, this time without the local form. The pending start is
    // in the shared form, so its first envelope is still a "pkm".
    RatchetSession aRestored = RatchetSession::fromJson(pendingJson);
    const QString first = aRestored.encrypt("restored initiator");
    EXPECT_EQ(RatchetSession::typeOf(first), "pkm");

    SessionResponse response = RatchetSession::respond(bob(), first);
    const Json bobJson = response.session.toJson();
    // A responder has no start of its own to send. It has an origin instead, stored as the same
    // base64 text that came in the envelope.
    EXPECT_TRUE(bobJson["pending"].is_null());
    EXPECT_EQ(bobJson["origin_ek"], decoded(first)["ek"]);
    RatchetSession bRestored = RatchetSession::fromJson(json::parse(json::dump(bobJson)));
    EXPECT_EQ(bRestored.originEk(), response.session.originEk());
    // Both sides now run from restored state, and a message each way shows that sending and
    // receiving chains survived.
    EXPECT_EQ(aRestored.decrypt(bRestored.encrypt("back")), "back");
    EXPECT_EQ(bRestored.decrypt(aRestored.encrypt("forth")), "forth");

    Json badPending = pendingJson;
    // The length is checked on loading, so a damaged record is refused here and not at the next
    // message. A wrong type and an empty object are refused likewise.
    badPending["pending"]["ek"] = codec::base64(QByteArray(5, 1)).toStdString();
    EXPECT_THROW(RatchetSession::fromJson(badPending), crypto::CryptoError);
    Json badOrigin = bobJson;
    badOrigin["origin_ek"] = 3;
    EXPECT_THROW(RatchetSession::fromJson(badOrigin), crypto::CryptoError);
    EXPECT_THROW(RatchetSession::fromJson(Json::object()), crypto::CryptoError);
}

TEST(RatchetSession, PeeksOnGarbage)
{
    EXPECT_FALSE(RatchetSession::prekeyHasPq(QStringLiteral("!!!")));
    // An explicit null counts as no ciphertext, the same as a missing key.
    EXPECT_FALSE(RatchetSession::prekeyHasPq(codec::base64("{\"t\":\"pkm\",\"pqct\":null}")));
    // The text decodes to a single byte, so the peek looks for the presence of a ciphertext and
    // does not check its length. respond() is where the length is refused.
    EXPECT_TRUE(RatchetSession::prekeyHasPq(codec::base64("{\"t\":\"pkm\",\"pqct\":\"AA==\"}")));
    // The peeks differ on bad input: prekeyHasPq() answers false, while typeOf() and sdevOf()
    // throw. A caller has to be ready for both.
    EXPECT_THROW(RatchetSession::typeOf(QStringLiteral("!!!")), crypto::CryptoError);
    EXPECT_THROW(RatchetSession::typeOf(codec::base64("{}")), crypto::CryptoError);
    EXPECT_THROW(RatchetSession::sdevOf(codec::base64("\"text\"")), crypto::CryptoError);
    // A readable envelope without the field gives an empty optional and no error.
    EXPECT_EQ(RatchetSession::sdevOf(codec::base64("{\"t\":\"msg\"}")), std::nullopt);
    EXPECT_EQ(RatchetSession::prekeyEk(codec::base64("{\"t\":\"msg\"}")), std::nullopt);
}

// The parsed form of an envelope answers what the peeks, the responder, the replay check and
// opening answer from its text, refusals included, for good envelopes and broken ones alike.
TEST(RatchetSession, AParsedEnvelopeReadsAsItsText)
{
    RatchetSession a = RatchetSession::initiate(alice(), bob().identityPub(), std::nullopt, bobSpk());
    const QString start = a.encrypt("first");
    // Kept const and copied for each use, because decrypt() changes a session and the cases must
    // not affect one another.
    const RatchetSession bobSide = RatchetSession::respond(bob(), start).session;
    const QString plain = [&] {
        // The exchange runs on copies, so neither a nor bobSide moves. Alice's copy has seen an
        // answer, so the envelope it returns is a plain "msg" with a device.
        RatchetSession answering = bobSide;
        RatchetSession alicesView = a;
        alicesView.decrypt(answering.encrypt("back"));
        return alicesView.encrypt("second", QStringLiteral("dev-a"));
    }();
    const auto edited = [&](const QString& text, const std::function<void(Json&)>& edit) {
        Json env = decoded(text);
        edit(env);
        return reencoded(env);
    };
    // What a call answers: its result, or that it threw and what.
    const auto outcome = [](const std::function<std::string()>& call) -> std::string {
        // Turns a result or an error into one string, so that both paths can be compared with a
        // single check, error texts included.
        try {
            return call();
        } catch (const std::exception& error) {
            return std::string("threw: ") + error.what();
        }
    };
    // An absent value becomes "-", which keeps it apart from a present but empty one.
    const auto text = [](const std::optional<QString>& value) {
        return value.value_or(QStringLiteral("-")).toStdString();
    };
    struct Case {
        const char* what;
        QString envelope;
    };
    const std::vector<Case> cases = {
        {"a start", start},
        {"a message named with its device", plain},
        {"a repeat of the start", start},
        {"not base64", QStringLiteral("%%%")},
        {"not an object", codec::base64("[1,2]")},
        {"no type", edited(plain, [](Json& j) { j.erase("t"); })},
        {"a type that is no text", edited(plain, [](Json& j) { j["t"] = 1; })},
        {"no message", edited(plain, [](Json& j) { j.erase("msg"); })},
        {"a broken message", edited(plain, [](Json& j) { j["msg"]["n"] = "AA=="; })},
        {"a start with a bad ek", edited(start, [](Json& j) { j["ek"] = 12; })},
        {"a start whose message is broken", edited(start, [](Json& j) { j["msg"] = Json::array(); })},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string type = outcome([&] { return RatchetSession::typeOf(c.envelope).toStdString(); });
        std::optional<ParsedEnvelope> parsed;
        try {
            parsed = ParsedEnvelope::parse(c.envelope);
        } catch (const crypto::CryptoError&) {
        }
        // The search from position 0 tests for the prefix "threw". parse() must succeed for
        // exactly those envelopes for which typeOf() gives a type.
        EXPECT_EQ(parsed.has_value(), type.rfind("threw", 0) != 0) << type;
        if (!parsed)
            continue;
        EXPECT_EQ(parsed->type().toStdString(), type);
        EXPECT_EQ(text(parsed->sdev()), text(RatchetSession::sdevOf(c.envelope)));
        EXPECT_EQ(text(parsed->prekeyEk()), text(RatchetSession::prekeyEk(c.envelope)));
        EXPECT_EQ(text(parsed->prekeyIk()), text(RatchetSession::prekeyIk(c.envelope)));
        EXPECT_EQ(parsed->hasPq(), RatchetSession::prekeyHasPq(c.envelope));
        EXPECT_EQ(bobSide.isReplay(*parsed), bobSide.isReplay(c.envelope));
        // Both forms must give the same plaintext or fail with the same words, so a caller can
        // switch to the parsed form without seeing a difference.
        EXPECT_EQ(outcome([&] { return RatchetSession::respond(bob(), *parsed).plaintext.toStdString(); }),
            outcome([&] { return RatchetSession::respond(bob(), c.envelope).plaintext.toStdString(); }));
        // Two fresh copies, since a successful decrypt() would make the second attempt on the same
        // session fail as a replay.
        RatchetSession byParsed = bobSide;
        RatchetSession byText = bobSide;
        EXPECT_EQ(outcome([&] { return byParsed.decrypt(*parsed).toStdString(); }),
            outcome([&] { return byText.decrypt(c.envelope).toStdString(); }));
    }
}

// Envelopes are written straight as text: each must be the very text the JSON writer gives for the
// tree of its start, device and message, in this order.
TEST(RatchetSession, AnEnvelopeIsTheTextOfItsTree)
{
    // Builds the expected tree field by field, independently of the code that writes the text
    // directly. The order of the assignments is the order in the envelope.
    const auto tree
        = [](const std::optional<PendingPrekey>& start, const std::optional<QString>& sdev, const Json& msg) {
              Json env = Json::object();
              env["t"] = start ? "pkm" : "msg";
              if (start) {
                  env["ik"] = codec::base64(start->ik);
                  env["ek"] = codec::base64(start->ek);
                  env["spk"] = start->spk;
                  // "otk" is written as null when there is none, while "dspk" and "pqct" are left
                  // out when they do not apply.
                  env["otk"] = start->otk ? Json(*start->otk) : Json(nullptr);
                  if (start->dspk)
                      env["dspk"] = true;
                  if (start->pqct)
                      env["pqct"] = codec::base64(*start->pqct);
              }
              // The test is for presence, not content, so an empty device id is still written.
              if (sdev)
                  env["sdev"] = *sdev;
              // Reading the message and writing it again puts its fields in the form
              // RatchetMessage gives them, whatever the text contained.
              env["msg"] = RatchetMessage::fromJson(msg).toJson();
              return env;
          };
    InitiateOptions oneTime;
    oneTime.theirOneTimePreKeyId = 7;
    oneTime.theirOneTimePreKeyPub = bob().oneTimePreKeyPair(7).publicKey;
    InitiateOptions device;
    device.deviceSpk = true;
    const struct Case {
        const char* what;
        InitiateOptions options;
        std::optional<QString> sdev;
        // True when Bob's reply has been opened, after which the envelopes carry no start.
        bool answered;
    } cases[] = {
        {"a start", {}, std::nullopt, false},
        {"a start with a one-time prekey and a device", oneTime, QStringLiteral("dev-7f3a"), false},
        {"a start at a device prekey", device, QStringLiteral(""), false},
        {"past the start", {}, std::nullopt, true},
        {"past the start, a device id to escape", {}, QStringLiteral("a\"b\\c\n\x01\x7f"), true},
        {"past the start, a device id beyond ASCII", {}, QString::fromUtf8("d\xc3\xa9v\xf0\x9f\x94\x92"),
            true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The prekey has to agree with the flag in the options, or Bob could not answer the start.
        const QByteArray spk = c.options.deviceSpk ? bob().deviceSignedPreKeyPub() : bobSpk();
        RatchetSession a
            = RatchetSession::initiate(alice(), bob().identityPub(), std::nullopt, spk, c.options);
        if (c.answered) {
            SessionResponse response = RatchetSession::respond(bob(), a.encrypt("hello"));
            ASSERT_EQ(a.decrypt(response.session.encrypt("hi")), "hi");
        }
        // Three messages in a row, empty, long and short. In the unanswered cases the second and
        // third also cover the repeated start.
        for (const QByteArray& plaintext : {QByteArray(), QByteArray(1000, 'x'), QByteArray("ab")}) {
            // Has to be read before encrypt(). In an unanswered case the first round finds the
            // start in pending(), which that call clears; later rounds find it in unanswered().
            const std::optional<PendingPrekey> start = a.pending() ? a.pending() : a.unanswered();
            EXPECT_EQ(start.has_value(), !c.answered);
            const QString text = a.encrypt(plaintext, c.sdev);
            // The message part is taken from the text itself, because its ciphertext cannot be
            // worked out here. The comparison therefore covers the layout, the order and the
            // escaping around it.
            EXPECT_EQ(text, envelope::encode(tree(start, c.sdev, decoded(text)["msg"])));
        }
    }
}
} // namespace
