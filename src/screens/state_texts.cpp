/*
 * Turns the English sentences and typed notices that come from the state into text in the reader's
 * language. Plain sentences are looked up, character for character, in a fixed table that leads
 * from the English wording to a localisation key; a sentence the table lacks is shown as it came.
 * Notices with a kind of their own are worded here from their fields, and the rest fall back to
 * the same lookup.
 */
#include "screens/state_texts.h"

#include "l10n/l10n.h"
#include "state/account/backups.h"
#include "state/groups/group_book.h"
#include "state/media/media_vault.h"
#include "state/state_changes.h"

#include <QHash>

namespace statetexts {

namespace {

// The state's own constants serve as lookup keys, so rewording one there keeps its translation,
// while a sentence typed out by hand elsewhere matches only if it is identical.
const QHash<QString, const char*>& keys()
{
    // Built once, on the first call, and only read afterwards; the values point at string
    // literals, which live as long as the program.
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
        };
        QHash<QString, const char*> out;
        // Should two constants carry the same wording, the later pair wins, since insert replaces
        // the earlier value.
        for (const auto& [english, key] : pairs)
            out.insert(QString::fromUtf8(english), key);
        return out;
    }();
    return table;
}

} // namespace

QString shown(const L10n& l10n, const QString& english)
{
    // The whole string must match, so a sentence with a number or name already filled in is not
    // found and stays English.
    const auto found = keys().constFind(english);
    return found == keys().constEnd() ? english : l10n.t(*found);
}

// Nothing stays nothing, so a caller can still tell "no message" from a message.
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
        // Without this, 1500 MB would read "1,500.0" in English; with it, "1500.0".
        locale.setNumberOptions(QLocale::OmitGroupSeparator);
        // Counts in units of 1024 × 1024 bytes: 26738688 bytes give "25.5" in English and "25,5"
        // in German.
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
            // Both values go in with one arg call: chained calls would also replace a "%2" that
            // happens to stand in the file name.
            return l10n.t("notice_too_big_file").arg(L10n::isolate(notice.subject.fileName), megabytes);
        }
        break;
    }
    case Kind::text:
        break;
    }
    // Reached by plain text notices, and by an oversized subject of a kind not handled above.
    return shown(l10n, notice.text);
}

} // namespace statetexts
