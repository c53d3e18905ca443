// The sealed backup forms, the backup and chat-archive JSON, the import's id mapping and the
// plain-text transcript: the parts of backups that need no state, kept apart so they can be tested.
#pragma once

#include "core/json.h"
#include "models/contact.h"
#include "models/message.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QTimeZone>

#include <functional>
#include <optional>

namespace backup {

inline constexpr QByteArrayView kFileMagic = "QVLB1\n";
inline constexpr QByteArrayView kArchiveMagic = "QVLC1\n";

// The largest sealed backup (nonce, ciphertext, tag) this system writes or takes in: what fits in the
// largest answer the relay client accepts (256 MiB) as base64, so a backup that can be made can also
// come back from the relay. Larger input is refused before it is read.
inline constexpr qint64 kMaxSealedBytes = 192LL * 1024 * 1024;

enum class Form { relay, file, archive };

using MessagesByContact = QList<QPair<QString, QList<Message>>>;

// {"id", "nickname", "handle", "account" when there is one}.
Json contactJson(const Contact& contact);

// The backup JSON, keys in their fixed order. `disappearing` holds conversation id -> seconds.
Json backupJson(qint64 createdMs, const QList<Contact>& contacts, const MessagesByContact& messages,
    const QList<QPair<QString, qint64>>& disappearing);

// The names a backup keeps beside its contacts: the handles learnt for the contacts' accounts, the
// contacts the user named, and the user's own handle. They follow the keys above ("handles": account
// id -> handle, "renamed": contact ids, "own_handle"), each only when it has something: a backup of
// an earlier version reads as one without them, and an earlier version reads only the keys above.
struct Names {
    QList<QPair<QString, QString>> handles;
    QStringList renamed;
    std::optional<QString> ownHandle;
    bool operator==(const Names&) const = default;
};
void putNames(Json& root, const Names& names);

// The JSON, sealed under the backup key, with the magic of its form in front (none for the relay).
// Throws std::length_error when the sealed backup would pass kMaxSealedBytes.
QByteArray seal(Form form, const Json& data, const QString& backupKey);
// Any of the three forms back to its JSON object. Throws on a wrong key, damaged bytes, more than
// kMaxSealedBytes sealed, or anything but an object.
Json open(QByteArrayView bytes, const QString& backupKey);
// A backup file or chat archive on disk back to its JSON object. Anything but a regular file (a FIFO,
// a device, a folder) is refused before it is read; then its size and magic are checked, the tag is
// checked a chunk at a time before the plaintext is kept, and no more than the largest sealed backup
// is ever read. Throws std::runtime_error for a file that cannot be read, std::length_error for one
// too large, std::invalid_argument for one that is not a backup file, and as open() does for the rest.
Json openFile(const QString& path, const QString& backupKey);

// What an import reads from the JSON. Throws json::JsonError for a missing "contacts" or a contact
// without a text id.
struct Contents {
    QList<Contact> contacts;
    MessagesByContact messages;
    int messageCount = 0;
    QList<QPair<QString, qint64>> disappearing; // only the entries above 0, cut to the longest timer
    Names names; // entries that are not text are left out
};
Contents parse(const Json& root);

// What an import leaves out of a backup's contents.
struct Skipped {
    int contacts = 0; // a contact id or account id that is not one, or the user's own account
    int lists = 0; // message lists under no contact that is taken in
    int messages = 0; // the messages of those lists
    int timers = 0; // timers of contacts left out
    int handles = 0; // handles of no account id, or of the user's own account
    bool any() const { return contacts || lists || messages || timers || handles; }
};
// Takes out of `contents` what an import must not store: contacts whose id is not a plain
// conversation id (empty, too long, control or line-break characters, "/" or "\"), whose account is
// not an account id, or whose account is `ownAccountId`; then the message lists, timers and renamed
// marks of no contact left, and the handles of no account id or of `ownAccountId`. `messageCount`
// then counts what remains.
Skipped vet(Contents& contents, const std::optional<QString>& ownAccountId);
// A conversation id an import may store.
bool isContactId(const QString& id);

// The same contact on both sides: the same account, or, for contacts without one, the same id,
// nickname and handle. Groups are the same when their ids are.
bool sameContact(const Contact& local, const Contact& imported);
// Messages are the same when they say the same thing at the same moment, whatever their ids.
QString messageSignature(const Message& message);

// An import made safe for a database that already holds chats: a contact is merged into the local
// chat with the same person, a contact id taken by another person's chat gets a fresh id, a message
// already stored (by its content) is left out, and a message id taken in its chat by another message
// gets a fresh id. `contactIds` is the answer of `mapContacts` (backup id -> local id);
// `localMessages` holds the stored messages of each local chat a backup contact maps to.
struct Plan {
    QList<Contact> newContacts;
    MessagesByContact messages; // by local contact id
    int added = 0;
};
QHash<QString, QString> mapContacts(const QList<Contact>& imported, const QList<Contact>& local,
    const std::function<QString()>& freshContactId);
Plan plan(const Contents& contents, const QHash<QString, QString>& contactIds, const QList<Contact>& local,
    const QHash<QString, QList<Message>>& localMessages, const std::function<QString()>& freshMessageId);

// The local date and minute with "_" between them and no ":" ("2026-02-01_1530"), for file names.
QString fileStamp(const QDateTime& localTime);
// Every character outside A-Z, a-z, 0-9, "_" and "-" made "_".
QString safeName(const QString& displayName);
QString backupFileName(const QDateTime& localTime);
QString archiveFileName(const QString& displayName, const QDateTime& localTime);
QString transcriptFileName(const QString& displayName, qint64 nowMs);

// The line body of a message in a transcript; none for the messages a transcript leaves out.
std::optional<QString> transcriptBody(const Message& message);
// The whole transcript, times shown in `zone`.
QString transcript(const QString& displayName, const QList<Message>& messages, const QDateTime& exportedAt,
    const QTimeZone& zone);

} // namespace backup
