#include "app/state_texts.h"

#include "l10n/l10n.h"
#include "state/account/account.h"
#include "state/account/backups.h"
#include "state/app_state.h"
#include "state/groups/group_book.h"
#include "state/media/media_vault.h"
#include "state/messaging/conversation_book.h"
#include "state/messaging/own_devices.h"
#include "state/relay_link.h"
#include "state/state_changes.h"

#include <QHash>

namespace statetexts {

namespace {

const QHash<QString, const char*>& keys()
{
    static const QHash<QString, const char*> table = [] {
        const std::pair<const char*, const char*> pairs[] = {
            {Backups::kNoPhraseReason, "st_no_phrase_reason"},
            {Backups::kNoFolderReason, "st_no_folder_reason"},
            {Backups::kRestoreBusyText, "st_restore_busy"},
            {Backups::kNoPhraseText, "st_no_phrase"},
            {Backups::kNotConnectedText, "st_not_connected"},
            {Backups::kRelayUnreachableText, "st_relay_unreachable"},
            {Backups::kAnswerTooLargeText, "st_answer_too_large"},
            {Backups::kRelayRefusedText, "st_relay_refused"},
            {Backups::kRelayNotBackupText, "st_relay_not_backup"},
            {Backups::kTooLargeText, "st_backup_too_large"},
            {Backups::kNotBackupText, "st_not_backup"},
            {Backups::kWrongPhraseText, "st_wrong_phrase"},
            {Backups::kDamagedText, "st_backup_damaged"},
            {Backups::kUnreadableFileText, "st_unreadable_file"},
            {GroupBook::kNoAccountText, "st_group_no_account"},
            {GroupBook::kNameText, "st_group_name"},
            {GroupBook::kPickText, "st_group_pick"},
            {GroupBook::kTooBigText, "st_group_too_big"},
            {GroupBook::kRenameAdminText, "st_group_rename_admin"},
            {GroupBook::kDescAdminText, "st_group_desc_admin"},
            {GroupBook::kPhotoAdminText, "st_group_photo_admin"},
            {GroupBook::kConnectText, "st_group_connect"},
            {GroupBook::kPhotoFailText, "st_group_photo_fail"},
            {GroupBook::kAddAdminText, "st_group_add_admin"},
            {GroupBook::kAlreadyMembersText, "st_group_already_members"},
            {GroupBook::kRemoveAdminText, "st_group_remove_admin"},
            {GroupBook::kRemoveSelfText, "st_group_remove_self"},
            {GroupBook::kPromoteAdminText, "st_group_promote_admin"},
            {GroupBook::kDemoteAdminText, "st_group_demote_admin"},
            {GroupBook::kLastAdminText, "st_group_last_admin"},
            {GroupBook::kPinAdminText, "st_group_pin_admin"},
            {GroupBook::kEndAdminText, "st_group_end_admin"},
            {GroupBook::kTimerAdminText, "st_group_timer_admin"},
            {GroupBook::kEndedText, "sys_group_ended"},
            {GroupBook::kNotMemberText, "sys_not_member"},
            {MediaVault::kForwardNotMedia, "st_forward_not_media"},
            {MediaVault::kForwardTargetRefused, "st_forward_target_refused"},
            {MediaVault::kForwardUnreadable, "st_forward_unreadable"},
            {MediaVault::kForwardNotSaved, "st_forward_not_saved"},
            {Account::kHandleEmptyText, "st_handle_empty"},
            {Account::kHandleInvalidText, "st_handle_invalid"},
            {Account::kBadPhraseText, "st_bad_phrase"},
            {OwnDevices::kLinkMismatchText, "st_link_mismatch"},
            {OwnDevices::kNotLinkCodeText, "st_not_link_code"},
            {OwnDevices::kNoIdentityToLinkText, "st_no_identity_to_link"},
            {OwnDevices::kConnectFirstText, "st_not_connected"},
            {OwnDevices::kLinkSendFailedText, "st_link_send_failed"},
            {OwnDevices::kLinkOtherRelayText, "st_link_other_relay"},
            {OwnDevices::kDeviceCapText, "st_device_cap"},
            // How the new device's wait for the account goes (OwnDevices::linkStatus).
            {"network unreachable \u2014 retrying", "st_link_unreachable"},
            {"Nothing received yet \u2014 scan this code or paste the copied one on your other device.",
                "st_link_waiting_scan"},
            {"received \u2014 restoring your identity", "st_link_received"},
            {ConversationBook::kBadIdText, "st_bad_id"},
            {ConversationBook::kOwnIdText, "st_own_id"},
            {ConversationBook::kDuplicateContactText, "st_duplicate_contact"},
            {RelayLink::kRelayUrlText, "st_relay_url"},
            {RelayLink::kDeviceRemovedText, "st_device_removed"},
            {AppState::kRemovedNoticeText, "st_removed_notice"},
        };
        QHash<QString, const char*> out;
        for (const auto& [english, key] : pairs)
            out.insert(QString::fromUtf8(english), key);
        return out;
    }();
    return table;
}

// Texts the state begins with and ends with a reason of its own (a system's error message): the
// key's text holds the reason as %1.
const std::pair<const char*, const char*> kPrefixed[] = {
    {AppState::kRestoreLocalFailedText, "st_restore_local_failed"},
    {AppState::kRestoreLoginFailedText, "st_restore_login_failed"},
    {RelayLink::kReauthFailedText, "st_reauth_failed"},
};

} // namespace

QString shown(const L10n& l10n, const QString& english)
{
    const auto found = keys().constFind(english);
    if (found != keys().constEnd())
        return l10n.t(*found);
    for (const auto& [prefix, key] : kPrefixed) {
        const QString start = QString::fromUtf8(prefix);
        if (english.startsWith(start))
            return l10n.t(key).arg(shown(l10n, english.mid(start.size())));
    }
    return english;
}

std::optional<QString> shown(const L10n& l10n, const std::optional<QString>& english)
{
    if (!english)
        return std::nullopt;
    return shown(l10n, *english);
}

QString shown(const L10n& l10n, const StateNotice& notice)
{
    using Kind = StateNotice::Kind;
    switch (notice.kind) {
    case Kind::textTooLong:
        return l10n.t("notice_text_too_long");
    case Kind::notSaved:
        return l10n.t("notice_not_saved");
    case Kind::mediaTooBig: {
        // One decimal in the reader's digits, as the English form has it.
        QLocale locale(l10n.languageCode());
        locale.setNumberOptions(QLocale::OmitGroupSeparator);
        const QString megabytes = locale.toString(double(notice.bytes) / 1'048'576.0, 'f', 1);
        switch (notice.subject.kind) {
        case MediaSubject::photo:
            return l10n.t("notice_too_big_photo").arg(megabytes);
        case MediaSubject::voiceNote:
            return l10n.t("notice_too_big_voice").arg(megabytes);
        case MediaSubject::video:
            return l10n.t("notice_too_big_video").arg(megabytes);
        case MediaSubject::audio:
            return l10n.t("notice_too_big_audio").arg(megabytes);
        case MediaSubject::file:
            return l10n.t("notice_too_big_file").arg(L10n::isolate(notice.subject.fileName), megabytes);
        }
        break;
    }
    case Kind::text:
        break;
    }
    return shown(l10n, notice.text);
}

} // namespace statetexts
