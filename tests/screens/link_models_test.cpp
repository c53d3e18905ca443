// The rules of the linking screens, the devices list, the scanners, the safety number screen and the
// block sheet, as tables: the new device's waiting line and code line (stale at the 45th counted tick,
// dropped ticks, regenerate), what each scanner makes of a code, how the primary device's scanner
// ended, the slots line and device rows, the number's grouping, and the block sheet's rows.
#include "crypto/quorvel_invite.h"
#include "screens/devices/link_models.h"
#include "state/app_state.h"
#include "state/messaging/own_devices.h"
#include "state/sessions/trust_center.h"

#include <gtest/gtest.h>

namespace {

using namespace linking;

// Checks the plain functions behind the linking, scanning, safety number and blocking screens,
// without building any widget. Most tests run a table of cases through one function and compare
// every field of the result, with the case's label in the failure message. The poll counter is the
// exception: it keeps state, so its test is one ordered sequence of calls. Expected texts are the
// English defaults, except where the camera errors are also asked for in Hindi.
TEST(LinkModels, WaitingLine)
{
    // The last case sets both an error and `stale`: the error wins, and its text is shown
    // unchanged. Regenerate is offered for either of the two, and not while the wait is still
    // fresh.
    const struct {
        const char* label;
        std::optional<QString> error;
        bool stale;
        WaitingLine::Kind kind;
        const char* text;
        bool regenerate;
    } cases[] = {
        {"waiting", std::nullopt, false, WaitingLine::Kind::waiting, "Waiting for your other device\u2026",
            false},
        {"stale", std::nullopt, true, WaitingLine::Kind::stale,
            "Still waiting \u2014 make sure both devices are online and that you scanned THIS code. "
            "Click Regenerate for a fresh code.",
            true},
        {"failed", QString::fromUtf8(OwnDevices::kLinkMismatchText), true, WaitingLine::Kind::error,
            OwnDevices::kLinkMismatchText, true},
    };
    for (const auto& c : cases) {
        const WaitingLine line = waitingLine(c.error, c.stale);
        EXPECT_EQ(line.kind, c.kind) << c.label;
        EXPECT_EQ(line.text, QString::fromUtf8(c.text)) << c.label;
        EXPECT_EQ(line.regenerate, c.regenerate) << c.label;
    }
}

TEST(LinkModels, StaleAtTheFortyFifthCountedTickAndRegenerateStartsAgain)
{
    // tick() returns true when it starts a poll and false while one is still running; pollDone()
    // ends the running one. Only started polls count towards kStaleTick, so a slow relay delays
    // the stale line.
    PollTicks ticks;
    // A relay that answers slower than the timer: every other tick finds the poll running.
    int started = 0;
    // Even ticks start a poll, odd ticks are dropped and then finish it. 88 timer ticks therefore
    // give 44 counted ones, one short of kStaleTick, although far more than 45 timer ticks have
    // passed.
    for (int timerTick = 0; timerTick < 88; ++timerTick) {
        if (ticks.tick())
            ++started;
        if (timerTick % 2 == 1)
            ticks.pollDone();
        if (started < kStaleTick) {
            EXPECT_FALSE(ticks.stale()) << timerTick;
        }
    }
    EXPECT_EQ(started, 44);
    EXPECT_FALSE(ticks.stale());
    // The loop ended on tick 87, an odd one, so no poll is running here. An extra pollDone() must
    // leave the count alone and let the next tick start.
    ticks.pollDone();
    EXPECT_TRUE(ticks.tick());
    EXPECT_EQ(ticks.ticks(), kStaleTick);
    EXPECT_TRUE(ticks.stale()); // polling goes on
    ticks.pollDone();
    EXPECT_TRUE(ticks.tick());
    // Stale is a threshold and not a single moment: the 46th counted tick still reports it.
    EXPECT_TRUE(ticks.stale());

    // The poll started just above was not finished, so reset() has to clear the running flag as
    // well as the count. Otherwise the first tick after a regenerate would be dropped.
    ticks.reset();
    EXPECT_EQ(ticks.ticks(), 0);
    EXPECT_FALSE(ticks.stale());
    EXPECT_FALSE(ticks.busy());
}

TEST(LinkModels, WhatEachScannerMakesOfACode)
{
    const QString own = QStringLiteral("http://127.0.0.1:47474");
    const std::string rid = "Zx81_abcdefghijklmnopqrstuvwxyz012345";
    const std::string key = "a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2U=";
    const QString link = QString::fromStdString(
        Json{{"t", "quorvel-link"}, {"v", 1}, {"rid", rid}, {"k", key}, {"r", own.toStdString()}}.dump());
    // Same fields as `link` apart from "r", so the relay address alone turns the result from link
    // into otherRelay.
    const QString otherRelay = QString::fromStdString(Json{{"t", "quorvel-link"}, {"v", 1}, {"rid", rid},
        {"k", key}, {"r", "https://relay.example.net"}}.dump());
    const QString invite
        = QuorvelInvite(QStringLiteral("0b7c6e8a-1d2f-4c3b-9a8e-5f6d7c8b9a01"), QStringLiteral("ava"))
              .toUri();
    // The link scanner works in two stages. pickLinkCode() takes whatever mentions quorvel-link,
    // even plain text or JSON with no key, and readLinkCode() then decides whether it is usable.
    // That is why some cases have mentionsLink true and still end as notLink.
    const struct {
        const char* label;
        QString raw;
        bool contact; // the contact scanner takes it
        bool mentionsLink; // the link scanner looks at it
        LinkCode::Kind kind;
        const char* code;
    } cases[] = {
        {"contact code", invite, true, false, LinkCode::Kind::notLink, ""},
        {"bare account id", QStringLiteral("0b7c6e8a-1d2f"), true, false, LinkCode::Kind::notLink, ""},
        {"link code", link, false, true, LinkCode::Kind::link, "Zx81_a"},
        {"another relay's link code", otherRelay, false, true, LinkCode::Kind::otherRelay, ""},
        {"says quorvel-link, not JSON", QStringLiteral("quorvel-link please"), false, true,
            LinkCode::Kind::notLink, ""},
        {"link JSON without a key", QString::fromStdString(Json{{"t", "quorvel-link"}, {"rid", rid}}.dump()),
            false, true, LinkCode::Kind::notLink, ""},
        {"garbage", QStringLiteral("hello world"), false, false, LinkCode::Kind::notLink, ""},
        {"a web address", QStringLiteral("https://example.org/menu"), false, false, LinkCode::Kind::notLink,
            ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(scanning::firstInvite({c.raw}).has_value(), c.contact) << c.label;
        EXPECT_EQ(pickLinkCode({c.raw}).has_value(), c.mentionsLink) << c.label;
        const LinkCode read = readLinkCode(c.raw, own);
        EXPECT_EQ(read.kind, c.kind) << c.label;
        // The short code is the first six characters of the rid, here "Zx81_a". It stays empty for
        // every other kind, including a well-formed code of another relay.
        EXPECT_EQ(read.code, QString::fromUtf8(c.code)) << c.label;
    }
    // A capture with an invite and a link code: each scanner takes its own kind.
    EXPECT_EQ(pickLinkCode({invite, link}), link);
    // firstInvite() returns a position and not the text: junk is 0, the link code 1, the invite 2.
    // pickLinkCode() returns the text itself.
    EXPECT_EQ(scanning::firstInvite({QStringLiteral("junk"), link, invite}), 2);
}

TEST(LinkModels, HowTheLinkScannerEnded)
{
    // An invalid QVariant means the scanner was left without a result, which counts as cancelled.
    // A QString makes the variant valid even when it is empty, so that case is a failure and gets
    // the general text; a string with content is shown as it stands.
    const struct {
        const char* label;
        QVariant result;
        LinkOutcome::Kind kind;
        QString text;
    } cases[] = {
        {"sent", sentResult(), LinkOutcome::Kind::sent,
            QStringLiteral("Sent securely \u2014 your other device is linking now.")},
        {"left without sending", QVariant(), LinkOutcome::Kind::cancelled,
            QStringLiteral("Nothing was sent \u2014 linking was cancelled.")},
        {"codes did not match", mismatchResult(), LinkOutcome::Kind::failed,
            QStringLiteral("Nothing was sent \u2014 the codes didn\u2019t match.")},
        {"failed without a reason", QString(), LinkOutcome::Kind::failed,
            QStringLiteral("Linking failed \u2014 regenerate and rescan.")},
        {"refused", QString::fromUtf8(OwnDevices::kConnectFirstText), LinkOutcome::Kind::failed,
            QString::fromUtf8(OwnDevices::kConnectFirstText)},
    };
    for (const auto& c : cases) {
        const LinkOutcome outcome = linkOutcome(c.result);
        EXPECT_EQ(outcome.kind, c.kind) << c.label;
        EXPECT_EQ(outcome.text, c.text) << c.label;
    }
}

TEST(LinkModels, SlotsLineAndDeviceRows)
{
    EXPECT_EQ(slotsLine(0, 2), QStringLiteral("0 of 2 device slots used"));
    EXPECT_EQ(slotsFullText(3), QStringLiteral("All 3 device slots are in use \u2014 revoke one first."));
    // The first argument is the number of slots in use, the second the limit. Linking is allowed
    // while used is below the limit, so 2 of 2 is refused.
    EXPECT_TRUE(canLinkAnother(1, 2));
    EXPECT_FALSE(canLinkAnother(2, 2));
    EXPECT_TRUE(canLinkAnother(0, 2));

    const std::optional<QString> me = QStringLiteral("dev-me");
    // A row can be revoked when it has an id and is not this device; being primary does not
    // prevent it, as dev-2 shows. A missing label and an empty one both become "Device". Only a
    // JSON boolean makes a row primary: the string "true" leaves it "Linked".
    const struct {
        const char* label;
        Json record;
        const char* shownLabel;
        bool primary, thisDevice, revocable;
        const char* subtitle;
    } cases[] = {
        {"this device, primary", Json{{"device_id", "dev-me"}, {"label", "Mac"}, {"is_primary", true}}, "Mac",
            true, true, false, "Primary \u00B7 id dev-me"},
        {"another primary", Json{{"device_id", "dev-2"}, {"label", "Mac"}, {"is_primary", true}}, "Mac", true,
            false, true, "Primary \u00B7 id dev-2"},
        {"no label", Json{{"device_id", "dev-3"}}, "Device", false, false, true, "Linked \u00B7 id dev-3"},
        {"empty label, primary as text", Json{{"device_id", "dev-4"}, {"label", ""}, {"is_primary", "true"}},
            "Device", false, false, true, "Linked \u00B7 id dev-4"},
        {"no id", Json{{"label", "Odd"}}, "Odd", false, false, false, "Linked \u00B7 id "},
    };
    for (const auto& c : cases) {
        const DeviceRow row = deviceRow(c.record, me);
        EXPECT_EQ(row.label, QString::fromUtf8(c.shownLabel)) << c.label;
        EXPECT_EQ(row.primary, c.primary) << c.label;
        EXPECT_EQ(row.thisDevice, c.thisDevice) << c.label;
        EXPECT_EQ(row.revocable, c.revocable) << c.label;
        EXPECT_EQ(row.subtitle, QString::fromUtf8(c.subtitle)) << c.label;
    }
    EXPECT_EQ(revokeBody(QStringLiteral("Mac (linked)")),
        QStringLiteral(
            "\"Mac (linked)\" will be removed from your identity's registry. It can no longer claim "
            "to speak for you."));
}

TEST(LinkModels, CameraErrorTexts)
{
    const scanning::CameraError denied
        = scanning::contactCameraError(QStringLiteral("permission_denied"), QStringLiteral("refused"));
    EXPECT_EQ(denied.title, QStringLiteral("Camera permission needed"));
    EXPECT_TRUE(denied.body.startsWith(QStringLiteral("Allow camera access for Quorvel in Settings")));
    // The detail follows the code after a middle dot. With an empty detail, as in the no_camera
    // case, the dot is left out too.
    EXPECT_EQ(denied.reason, QStringLiteral("reason: permission_denied \u00B7 refused"));
    const scanning::CameraError none = scanning::contactCameraError(QStringLiteral("no_camera"), QString());
    // A computer without a camera is not asked for a permission.
    EXPECT_EQ(none.title, QStringLiteral("No camera found"));
    EXPECT_FALSE(none.body.contains(QStringLiteral("allow"), Qt::CaseInsensitive));
    EXPECT_EQ(none.reason, QStringLiteral("reason: no_camera"));
    const scanning::CameraError failing
        = scanning::contactCameraError(QStringLiteral("camera_error"), QString());
    EXPECT_EQ(failing.title, QStringLiteral("Camera unavailable"));
    EXPECT_FALSE(failing.body.contains(QStringLiteral("Simulators")));
    // In another language every part is its own.
    const L10n hindi(QStringLiteral("hi"));
    // Every code is compared in both languages, because a text missing from the Hindi table could
    // otherwise show up in English unnoticed.
    for (const QString& code :
        {QStringLiteral("permission_denied"), QStringLiteral("no_camera"), QStringLiteral("camera_error")}) {
        const scanning::CameraError english = scanning::contactCameraError(code, QString());
        const scanning::CameraError shown = scanning::contactCameraError(code, QString(), hindi);
        EXPECT_NE(shown.title, english.title) << code.toStdString();
        EXPECT_NE(shown.body, english.body) << code.toStdString();
        EXPECT_NE(linking::linkScanError(code, hindi).body, linking::linkScanError(code).body)
            << code.toStdString();
    }

    // The link scanner: a machine without a camera is told so, not asked for a permission.
    EXPECT_EQ(linking::linkScanError(QStringLiteral("no_camera")).title, QStringLiteral("No camera found"));
    EXPECT_FALSE(linking::linkScanError(QStringLiteral("no_camera")).body.contains(QStringLiteral("Allow")));
    EXPECT_EQ(
        linking::linkScanError(QStringLiteral("camera_error")).title, QStringLiteral("Camera unavailable"));
}

TEST(LinkModels, BlockSummaryOnTheRowAndInTheHeader)
{
    // The mask adds up 1 for messages, 2 for audio and 4 for video, so 6 is audio and video and 5
    // is messages and video. All three together, 7, read the same as a full block. Unknown bits
    // are ignored: 8 alone gives no summary.
    const struct {
        bool full;
        int mask;
        const char* shown; // null: nothing shows
    } cases[] = {
        {false, 0, nullptr}, {false, 1, "Messages blocked"}, {false, 2, "Audio calls blocked"},
        {false, 4, "Video calls blocked"}, {false, 6, "Audio and video calls blocked"},
        {false, 5, "Messages and video calls blocked"}, {false, 7, "Blocked"}, {true, 0, "Blocked"},
        {false, 8, nullptr}, // a bit this build does not know
    };
    for (const auto& c : cases) {
        const std::optional<QString> shown = blocksheet::summary(c.full, c.mask);
        // A null `shown` has to become nullopt, since an empty string would count as a summary
        // that is present.
        EXPECT_EQ(shown, c.shown ? std::optional<QString>(QString::fromUtf8(c.shown)) : std::nullopt)
            << c.full << " " << c.mask;
    }
}

TEST(LinkModels, SafetyNumberIsThreeLinesOfFourGroups)
{
    const QString number = QStringLiteral("123456789012345678901234567890123456789012345678901234567890");
    // Sixty digits make twelve groups of five. Groups are two spaces apart, a line break replaces
    // the spaces after every fourth group, and nothing trails the last one.
    EXPECT_EQ(safetyview::grouped(number),
        QStringLiteral("12345  67890  12345  67890\n12345  67890  12345  67890\n12345  67890  12345  67890"));
}

TEST(LinkModels, BlockSheetRows)
{
    using blocksheet::Row;
    // Both arrays follow the row order: everything, messages, audio, video. Mask 6 is 2 + 4, so it
    // switches on the last two rows and leaves the first off.
    const struct {
        const char* label;
        bool full;
        int mask;
        bool on[4];
        bool enabled[4];
    } cases[] = {
        {"nothing", false, 0, {false, false, false, false}, {true, true, true, true}},
        {"messages only", false, 1, {false, true, false, false}, {true, true, true, true}},
        {"audio and video", false, 6, {false, false, true, true}, {true, true, true, true}},
        // Under a full block only "Block everything" can change; the parts show off.
        {"full block", true, 0, {true, false, false, false}, {true, false, false, false}},
    };
    for (const auto& c : cases) {
        const QList<Row> rows = blocksheet::rows(c.full, c.mask);
        // Fatal on purpose: the loop below indexes four rows.
        ASSERT_EQ(rows.size(), 4);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(rows[i].on, c.on[i]) << c.label << " row " << i;
            EXPECT_EQ(rows[i].enabled, c.enabled[i]) << c.label << " row " << i;
        }
    }
    const QList<Row> rows = blocksheet::rows(false, 0);
    EXPECT_EQ(rows[0].title, QStringLiteral("Block everything"));
    // Ties each row's position to its TrustCenter bit. Reordering the rows without moving their
    // bits would make a switch block the wrong thing.
    EXPECT_EQ(rows[1].bit, TrustCenter::kBlockMessages);
    EXPECT_EQ(rows[2].bit, TrustCenter::kBlockAudio);
    EXPECT_EQ(rows[3].bit, TrustCenter::kBlockVideo);
}

} // namespace
