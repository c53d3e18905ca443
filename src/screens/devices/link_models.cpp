#include "screens/devices/link_models.h"

#include "crypto/quorvel_invite.h"
#include "crypto/safety_number.h"
#include "state/account/own_devices.h"
#include "state/sessions/trust_center.h"

namespace linking {

WaitingLine waitingLine(const std::optional<QString>& error, bool stale)
{
    if (error)
        return {WaitingLine::Kind::error, *error, true};
    if (stale)
        return {WaitingLine::Kind::stale, QString::fromUtf8(kStaleText), true};
    return {WaitingLine::Kind::waiting, QString::fromUtf8(kWaiting), false};
}

QString codeLine(const std::optional<QString>& code, int polls)
{
    if (!code)
        return QString();
    return QStringLiteral("Code ") + *code + QStringLiteral("  \u00B7  checked ") + QString::number(polls)
        + QStringLiteral("\u00D7");
}

bool PollTicks::tick()
{
    if (_busy)
        return false;
    _busy = true;
    ++_ticks;
    if (_ticks == kStaleTick)
        _stale = true;
    return true;
}

QString shortCode(const QString& rid)
{
    return rid.left(kShortCodeLength);
}

LinkCode readLinkCode(const QString& raw, const QString& ownRelayUrl)
{
    LinkCode out;
    const std::optional<Json> qr = json::tryParse(raw.trimmed().toUtf8());
    if (!qr || !qr->is_object())
        return out;
    const auto text = [&](const char* key) -> std::optional<QString> {
        const auto it = qr->find(key);
        if (it == qr->end() || !it->is_string() || it->get<std::string>().empty())
            return std::nullopt;
        return QString::fromStdString(it->get<std::string>());
    };
    const std::optional<QString> rid = text("rid");
    if (text("t") != QStringLiteral("quorvel-link") || !rid || !text("k") || rid->size() < kShortCodeLength)
        return out;
    const auto relay = qr->find("r");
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
        if (!code.isEmpty() && code.contains(QLatin1String("quorvel-link")))
            return code;
    }
    return std::nullopt;
}

QVariant sentResult()
{
    return QVariant(true);
}

LinkOutcome linkOutcome(const QVariant& result)
{
    if (!result.isValid())
        return {LinkOutcome::Kind::cancelled, QString::fromUtf8(kCancelledText)};
    if (result.typeId() == QMetaType::Bool && result.toBool())
        return {LinkOutcome::Kind::sent, QString::fromUtf8(kSentText)};
    const QString text = result.toString();
    return {LinkOutcome::Kind::failed, text.isEmpty() ? QString::fromUtf8(kFailedText) : text};
}

QString slotsLine(int used, int cap, const L10n& l10n)
{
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
        row.primary = primary != record.end() && primary->is_boolean() && primary->get<bool>();
    }
    if (row.label.isEmpty())
        row.label = l10n.t("devices_device");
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

QList<Row> rows(bool fullBlock, int mask)
{
    const auto partial = [&](Row::Kind kind, const char* title, int bit) {
        return Row{kind, QString::fromUtf8(title), bit, !fullBlock && (mask & bit) != 0, !fullBlock};
    };
    return {
        Row{Row::Kind::everything, QStringLiteral("Block everything"), 0, fullBlock, true},
        partial(Row::Kind::messages, "Block messages", TrustCenter::kBlockMessages),
        partial(Row::Kind::audio, "Block audio calls", TrustCenter::kBlockAudio),
        partial(Row::Kind::video, "Block video calls", TrustCenter::kBlockVideo),
    };
}

std::optional<QString> summary(bool fullBlock, int mask)
{
    constexpr int kAll = TrustCenter::kBlockMessages | TrustCenter::kBlockAudio | TrustCenter::kBlockVideo;
    if (fullBlock || (mask & kAll) == kAll)
        return QStringLiteral("Blocked");
    const bool messages = mask & TrustCenter::kBlockMessages;
    const bool audio = mask & TrustCenter::kBlockAudio;
    const bool video = mask & TrustCenter::kBlockVideo;
    QString calls;
    if (audio && video)
        calls = QStringLiteral("audio and video calls");
    else if (audio)
        calls = QStringLiteral("audio calls");
    else if (video)
        calls = QStringLiteral("video calls");
    QString what;
    if (messages && !calls.isEmpty())
        what = QStringLiteral("messages and ") + calls;
    else if (messages)
        what = QStringLiteral("messages");
    else
        what = calls;
    if (what.isEmpty())
        return std::nullopt;
    return what.left(1).toUpper() + what.mid(1) + QStringLiteral(" blocked");
}

} // namespace blocksheet
