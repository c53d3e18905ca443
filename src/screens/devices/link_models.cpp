/*
 * Works out the values the linking, device, scanner and block screens show, with the free
 * functions answering from their arguments alone. PollTicks is the part that keeps state between
 * calls: a tick() that returned true has to be followed by pollDone() or reset() before another
 * can start a poll. For scanned text, pickLinkCode() chooses by a loose match and readLinkCode()
 * then judges strictly. sentResult() and mismatchResult() make route results that linkOutcome()
 * turns back into a text for the user. Unusable input gives a default value or an empty optional.
 */
#include "screens/devices/link_models.h"

#include "app/state_texts.h"
#include "crypto/quorvel_invite.h"
#include "crypto/safety_number.h"
#include "state/messaging/own_devices.h"
#include "state/sessions/trust_center.h"

namespace linking {

WaitingLine waitingLine(const std::optional<QString>& error, bool stale, const L10n& l10n)
{
    // An error hides the stale text even when both hold, and both cases offer the regenerate
    // button.
    if (error)
        return {WaitingLine::Kind::error, statetexts::shown(l10n, *error), true};
    if (stale)
        return {WaitingLine::Kind::stale, l10n.t("link_stale"), true};
    return {WaitingLine::Kind::waiting, l10n.t("link_waiting"), false};
}

bool PollTicks::tick()
{
    // _busy stays set until pollDone() or reset() clears it, so a poll that ends without either
    // would make every later tick return false.
    if (_busy)
        return false;
    _busy = true;
    ++_ticks;
    // The count rises by one, so equality can't be skipped over. _stale then stays set until
    // reset(). At one tick per kPollMs (2000 ms) and none dropped, 45 ticks take 90 s.
    if (_ticks == kStaleTick)
        _stale = true;
    return true;
}

QString shortCode(const QString& rid)
{
    // left() returns a shorter text whole, without padding; readLinkCode() refuses such a rid
    // before it gets here.
    return rid.left(kShortCodeLength);
}

LinkCode readLinkCode(const QString& raw, const QString& ownRelayUrl)
{
    // The default kind is notLink, so each early return below that leaves `out` untouched reports
    // that.
    LinkCode out;
    const std::optional<Json> qr = json::tryParse(raw.trimmed().toUtf8());
    if (!qr || !qr->is_object())
        return out;
    // A missing field, one that is not a string and an empty string all count as absent. The type
    // is tested before get(), which throws on a mismatch.
    const auto text = [&](const char* key) -> std::optional<QString> {
        const auto it = qr->find(key);
        if (it == qr->end() || !it->is_string() || it->get<std::string>().empty())
            return std::nullopt;
        return QString::fromStdString(it->get<std::string>());
    };
    const std::optional<QString> rid = text("rid");
    // An absent "t" compares unequal and is refused too. "k" only has to be present; its content
    // is not looked at here. A rid of five characters is refused, one of six is its own short
    // code.
    if (text("t") != QStringLiteral("quorvel-link") || !rid || !text("k") || rid->size() < kShortCodeLength)
        return out;
    const auto relay = qr->find("r");
    // The relay is optional: a missing or null "r" is taken as this relay, while any other value
    // that is not a string makes the code notLink. This comes last, so otherRelay is reported only
    // for a code that is otherwise complete.
    if (relay != qr->end() && !relay->is_null()) {
        if (!relay->is_string())
            return out;
        if (!OwnDevices::sameRelayHost(QString::fromStdString(relay->get<std::string>()), ownRelayUrl)) {
            out.kind = LinkCode::Kind::otherRelay;
            return out;
        }
    }
    out.kind = LinkCode::Kind::link;
    out.code = shortCode(*rid);
    return out;
}

std::optional<QString> pickLinkCode(const QStringList& codes)
{
    for (const QString& code : codes) {
        // A plain substring test, so a damaged code that mentions the link is picked as well and
        // the user can be told about it.
        if (!code.isEmpty() && code.contains(QLatin1String("quorvel-link")))
            return code;
    }
    return std::nullopt;
}

namespace {

// The route's text when the user said the codes differ: a key, not a text, so that it is worded
// where it is shown.
constexpr const char* kMismatchResult = "link_mismatch";

} // namespace

QVariant sentResult()
{
    return QVariant(true);
}

QVariant mismatchResult()
{
    return QVariant(QString::fromLatin1(kMismatchResult));
}

LinkOutcome linkOutcome(const QVariant& result, const L10n& l10n)
{
    if (!result.isValid())
        return {LinkOutcome::Kind::cancelled, l10n.t("link_cancelled")};
    // The type is tested first because QVariant also converts text to bool: the text
    // "link_mismatch" would give true and a refusal would read as sent.
    if (result.typeId() == QMetaType::Bool && result.toBool())
        return {LinkOutcome::Kind::sent, l10n.t("link_sent")};
    const QString text = result.toString();
    if (text.isEmpty())
        return {LinkOutcome::Kind::failed, l10n.t("link_failed")};
    if (text == QLatin1String(kMismatchResult))
        return {LinkOutcome::Kind::failed, l10n.t(kMismatchResult)};
    return {LinkOutcome::Kind::failed, statetexts::shown(l10n, text)};
}

QString slotsLine(int used, int cap, const L10n& l10n)
{
    // Each arg() fills the lowest-numbered placeholder still left, so the translation has to give
    // `used` the lower number.
    return l10n.t("devices_slots_used").arg(used).arg(cap);
}

QString slotsFullText(int cap, const L10n& l10n)
{
    return l10n.t("devices_slots_full").arg(cap);
}

bool canLinkAnother(int used, int cap)
{
    return used < cap;
}

DeviceRow deviceRow(const Json& record, const std::optional<QString>& myDeviceId, const L10n& l10n)
{
    DeviceRow row;
    // A missing or null field becomes an empty text, and a value that is not a string becomes its
    // JSON form, so an id of 7 reads "7".
    const auto textOf = [&](const char* key) -> QString {
        const auto it = record.find(key);
        if (it == record.end() || it->is_null())
            return QString();
        if (it->is_string())
            return QString::fromStdString(it->get<std::string>());
        return QString::fromStdString(it->dump());
    };
    if (record.is_object()) {
        row.id = textOf("device_id");
        row.label = textOf("label");
        const auto primary = record.find("is_primary");
        // Only a JSON true counts: 1 or "true" leaves the row marked as linked.
        row.primary = primary != record.end() && primary->is_boolean() && primary->get<bool>();
    }
    if (row.label.isEmpty())
        row.label = l10n.t("devices_device");
    // A row without an id neither matches this device nor can be revoked, since there is nothing
    // to name it by.
    row.thisDevice = myDeviceId && !row.id.isEmpty() && *myDeviceId == row.id;
    row.revocable = !row.thisDevice && !row.id.isEmpty();
    row.subtitle = l10n.t(row.primary ? "devices_primary_id" : "devices_linked_id").arg(row.id);
    return row;
}

QString revokeBody(const QString& label, const L10n& l10n)
{
    return l10n.t("devices_revoke_body").arg(label);
}

ScanErrorText linkScanError(const QString& code, const L10n& l10n)
{
    // Most desktops have no camera at all: that is not a permission the user could grant.
    if (code == QLatin1String("no_camera"))
        return {l10n.t("cam_none_title"), l10n.t("cam_none_link_body")};
    return {l10n.t("cam_unavailable"), l10n.t("cam_allow_link_body")};
}

} // namespace linking

namespace scanning {

CameraError contactCameraError(const QString& code, const QString& message, const L10n& l10n)
{
    CameraError out;
    // A computer without a camera is told so; only a refusal asks for a permission.
    if (code.toLower().contains(QLatin1String("permission"))) {
        out.title = l10n.t("cam_permission_title");
        out.body = l10n.t("cam_permission_body");
    } else if (code == QLatin1String("no_camera")) {
        out.title = l10n.t("cam_none_title");
        out.body = l10n.t("cam_none_contact_body");
    } else {
        out.title = l10n.t("cam_unavailable");
        out.body = l10n.t("cam_error_contact_body");
    }
    out.reason = l10n.t("cam_reason").arg(code);
    // The message is appended after arg() has run, so a "%1" inside it stays as it is.
    if (!message.isEmpty())
        out.reason += QStringLiteral(" \u00B7 ") + message;
    return out;
}

std::optional<int> firstInvite(const QStringList& codes)
{
    for (int i = 0; i < codes.size(); ++i) {
        if (!codes[i].isEmpty() && QuorvelInvite::tryParse(codes[i]))
            return i;
    }
    return std::nullopt;
}

} // namespace scanning

namespace safetyview {

QString grouped(const QString& number)
{
    return SafetyNumber::format(number);
}

} // namespace safetyview

namespace blocksheet {

QList<Row> rows(bool fullBlock, int mask, const L10n& l10n)
{
    // The row keeps the `key` pointer itself as titleKey, so it has to be a string literal or
    // outlive the row. Without a full block, a mask of only kBlockAudio switches on the audio row
    // alone.
    const auto partial = [&](Row::Kind kind, const char* key, int bit) {
        return Row{kind, l10n.t(key), bit, !fullBlock && (mask & bit) != 0, !fullBlock, key};
    };
    return {
        Row{Row::Kind::everything, l10n.t("block_everything"), 0, fullBlock, true, "block_everything"},
        partial(Row::Kind::messages, "block_messages", TrustCenter::kBlockMessages),
        partial(Row::Kind::audio, "block_audio", TrustCenter::kBlockAudio),
        partial(Row::Kind::video, "block_video", TrustCenter::kBlockVideo),
    };
}

std::optional<QString> summary(bool fullBlock, int mask, const L10n& l10n)
{
    constexpr int kAll = TrustCenter::kBlockMessages | TrustCenter::kBlockAudio | TrustCenter::kBlockVideo;
    // All three bits together read the same as a full block, and other bits in the mask are
    // ignored.
    if (fullBlock || (mask & kAll) == kAll)
        return l10n.t("block_sum_all");
    const bool messages = mask & TrustCenter::kBlockMessages;
    const bool audio = mask & TrustCenter::kBlockAudio;
    const bool video = mask & TrustCenter::kBlockVideo;
    // Whole sentences per case: the words around "and" differ by language.
    const char* key = nullptr;
    // At most two of the three are set here, as the full set returned above. Audio with video has
    // a sentence of its own about calls.
    if (messages)
        key = audio ? "block_sum_messages_audio" : video ? "block_sum_messages_video" : "block_sum_messages";
    else if (audio)
        key = video ? "block_sum_calls" : "block_sum_audio";
    else if (video)
        key = "block_sum_video";
    // Reached with no key when none of the three bits is set.
    if (!key)
        return std::nullopt;
    return l10n.t(key);
}

} // namespace blocksheet
