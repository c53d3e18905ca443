/*
 * Turns contacts, messages, timers and names into one sealed JSON document and back, and works out
 * what an import would add. Writing goes from backupJson() and putNames() to seal(). Reading goes
 * from open() or openFile() to parse(), then vet() drops unfit entries, mapContacts() chooses the
 * local ids and plan() lists the new contacts and messages; that order matters, since each step
 * relies on the one before. Nothing here changes the local data: the caller applies the plan. The
 * last functions name the files and write a chat as readable text.
 */
#include "state/account/backup_format.h"

#include "crypto/media_crypto.h"
#include "net/relay_api.h"
#include "state/vocabulary/payload_codec.h"

#include <QBuffer>
#include <QFile>
#include <QSet>

#include <cmath>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace backup {

namespace {

// A missing key and a null both give the fallback, but a value of another type throws, which makes
// parse() fail as a whole.
QString textOr(const Json& object, const char* key, const QString& fallback)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return fallback;
    if (!it->is_string())
        throw json::JsonError(std::string("contact \"") + key + "\" must be text");
    return json::toQString(it->get<std::string>());
}

QString localMinutes(const QDateTime& time, const QTimeZone& zone)
{
    return time.toTimeZone(zone).toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

// Reads at most `limit` bytes of another device: a file that grows while it is read is still only
// read as far as the format can hold.
class LimitedReader : public QIODevice {
public:
    LimitedReader(QIODevice& source, qint64 limit)
        : m_source(source)
        , m_left(limit)
    {
        // Opened by the constructor, so a reader is ready to be passed on at once.
        open(QIODevice::ReadOnly);
    }
    // Sequential, so users read it straight through to its end and do not seek in it.
    bool isSequential() const override { return true; }

protected:
    qint64 readData(char* data, qint64 maxSize) override
    {
        // Once m_left has reached 0 no more bytes are asked of the source, whatever its size has
        // become.
        const qint64 n = m_source.read(data, std::min(maxSize, m_left));
        // An error (-1) is passed on and leaves the remaining allowance as it was.
        if (n > 0)
            m_left -= n;
        return n;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    QIODevice& m_source;
    qint64 m_left;
};

} // namespace

// A contact without an account has no "account" key at all; parse() reads the missing key back as
// no account.
Json contactJson(const Contact& contact)
{
    Json out{{"id", contact.id}, {"nickname", contact.nickname}, {"handle", contact.handle}};
    if (contact.accountId)
        out["account"] = *contact.accountId;
    return out;
}

Json backupJson(qint64 createdMs, const QList<Contact>& contacts, const MessagesByContact& messages,
    const QList<QPair<QString, qint64>>& disappearing)
{
    Json contactList = Json::array();
    for (const Contact& contact : contacts)
        contactList.push_back(contactJson(contact));
    Json byContact = Json::object();
    for (const auto& [id, list] : messages) {
        Json array = Json::array();
        for (const Message& message : list)
            array.push_back(message.toJson());
        // Keyed by contact id, so of two lists under the same id the later one replaces the
        // earlier. The timers below behave the same way.
        byContact[json::toStd(id)] = std::move(array);
    }
    Json timers = Json::object();
    for (const auto& [id, seconds] : disappearing)
        timers[json::toStd(id)] = seconds;
    return Json{{"v", 1}, {"created", createdMs}, {"contacts", std::move(contactList)},
        {"messages", std::move(byContact)}, {"disappearing", std::move(timers)}};
}

// Empty parts write no key, and parse() takes a missing key as nothing to import, so names can be
// absent from a backup without making it invalid.
void putNames(Json& root, const Names& names)
{
    if (!names.handles.isEmpty()) {
        Json handles = Json::object();
        for (const auto& [account, handle] : names.handles)
            handles[json::toStd(account)] = handle;
        root["handles"] = std::move(handles);
    }
    if (!names.renamed.isEmpty()) {
        Json renamed = Json::array();
        for (const QString& id : names.renamed)
            renamed.push_back(id);
        root["renamed"] = std::move(renamed);
    }
    if (names.ownHandle && !names.ownHandle->isEmpty())
        root["own_handle"] = *names.ownHandle;
}

QByteArray seal(Form form, const Json& data, const QString& backupKey)
{
    const QByteArray plain = json::dump(data);
    // Checked on the plaintext, before the work of sealing. Leaving room for the overhead means
    // that a result of exactly kMaxSealedBytes still passes, the same limit open() applies to what
    // follows the mark.
    if (plain.size() > kMaxSealedBytes - MediaCrypto::kOverhead)
        throw std::length_error("backup too large");
    const QByteArray sealed = MediaCrypto::sealWithKey(plain, backupKey);
    switch (form) {
    case Form::relay:
        // The relay form carries no mark in front; open() therefore accepts bytes with or without
        // one.
        return sealed;
    case Form::file:
        return kFileMagic.toByteArray() + sealed;
    case Form::archive:
        return kArchiveMagic.toByteArray() + sealed;
    }
    // Reached only with a value outside the enum.
    return sealed;
}

Json open(QByteArrayView bytes, const QString& backupKey)
{
    // The same number of bytes is cut for either mark, so the two must stay equally long.
    if (bytes.startsWith(kFileMagic) || bytes.startsWith(kArchiveMagic))
        bytes = bytes.sliced(kFileMagic.size());
    // Measured after the mark is cut, as the limit covers the sealed bytes alone.
    if (bytes.size() > kMaxSealedBytes)
        throw std::length_error("backup too large");
    {
        // The tag first, without a plaintext copy: bytes that do not open cost no more memory.
        QByteArray view = QByteArray::fromRawData(bytes.data(), bytes.size());
        // The array borrows the caller's bytes without copying them, so they must stay alive and
        // unchanged until this block ends.
        QBuffer sealed(&view);
        sealed.open(QIODevice::ReadOnly);
        MediaCrypto::openStream(sealed, nullptr, backupKey);
    }
    // The second pass makes the plaintext, and is reached only when the first did not throw.
    const QByteArray plain = MediaCrypto::open(bytes, backupKey);
    Json root = json::parse(plain);
    // parse() looks up keys in the result, so an array or a bare value is refused here.
    if (!root.is_object())
        throw json::JsonError("backup is not an object");
    return root;
}

Json openFile(const QString& path, const QString& backupKey)
{
    // Opened without waiting and kept only when it is a regular file: the open of a FIFO would wait
    // for a writer that never comes, and a device or a folder is no backup either.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("cannot read the backup file");
    struct stat info { };
    // Looks at the opened descriptor rather than at the path, so the file that is checked is the
    // one that is read even if the path is replaced meanwhile.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        throw std::invalid_argument("not a backup file");
    }
    QFile file;
    // From here on the QFile owns the descriptor and closes it on each later return or throw. Up
    // to this point every exit has to close it by hand.
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        throw std::runtime_error("cannot read the backup file");
    }
    if (file.isSequential())
        throw std::invalid_argument("not a backup file");
    const qint64 magic = kFileMagic.size();
    const qint64 size = file.size();
    // Refused by size before any content is read.
    if (size > magic + kMaxSealedBytes)
        throw std::length_error("backup too large");
    // Reading the mark also leaves the file at the first sealed byte, where the first pass has to
    // begin.
    const QByteArray head = file.read(magic);
    // A file shorter than the mark plus the overhead cannot hold even an empty payload. The check
    // also keeps the reserve() below from getting a negative size.
    if (size < magic + MediaCrypto::kOverhead || (head != kFileMagic && head != kArchiveMagic))
        throw std::invalid_argument("not a backup file");
    {
        // The tag first, one chunk in memory at a time: bytes that do not open cost no more.
        LimitedReader sealed(file, kMaxSealedBytes);
        MediaCrypto::openStream(sealed, nullptr, backupKey);
    }
    // The first pass has moved the position, so the second starts again just behind the mark.
    if (!file.seek(magic))
        throw std::runtime_error("cannot read the backup file");
    QByteArray plain;
    // The plaintext is the sealed size less the overhead; reserving it at once avoids growing, and
    // copying, a large buffer step by step.
    plain.reserve(size - magic - MediaCrypto::kOverhead);
    {
        QBuffer out(&plain);
        out.open(QIODevice::WriteOnly);
        // A fresh reader, because the first one has used up its allowance.
        LimitedReader sealed(file, kMaxSealedBytes);
        MediaCrypto::openStream(sealed, &out, backupKey);
    }
    Json root = json::parse(plain);
    if (!root.is_object())
        throw json::JsonError("backup is not an object");
    return root;
}

// Only the contact list is required. Messages, timers and names may be missing or of the wrong
// type and then come out empty. The result is not yet checked against this account: vet() does
// that.
Contents parse(const Json& root)
{
    Contents out;
    const auto contacts = root.find("contacts");
    if (contacts == root.end() || !contacts->is_array())
        throw json::JsonError("backup has no contacts");
    for (const Json& item : *contacts) {
        // An entry that is no object is passed over, but an object without a text id fails the
        // import, since messages and timers could not be tied to it.
        if (!item.is_object())
            continue;
        const auto id = item.find("id");
        if (id == item.end() || !id->is_string())
            throw json::JsonError("contact without a text id");
        Contact contact;
        contact.id = json::toQString(id->get<std::string>());
        contact.nickname = textOr(item, "nickname", QStringLiteral("Contact"));
        contact.handle = textOr(item, "handle", QString());
        // An empty text counts as no account, so accountId is either unset or holds something.
        const QString account = textOr(item, "account", QString());
        if (!account.isEmpty())
            contact.accountId = account;
        out.contacts.append(contact);
    }
    const auto messages = root.find("messages");
    if (messages != root.end() && messages->is_object()) {
        for (auto it = messages->begin(); it != messages->end(); ++it) {
            // A key whose value is not an array still gets an entry, with an empty list, and vet()
            // judges it like the others.
            QList<Message> list;
            if (it->is_array()) {
                for (const Json& item : *it) {
                    if (item.is_object())
                        list.append(Message::fromJson(item));
                }
            }
            out.messageCount += int(list.size());
            out.messages.append({json::toQString(it.key()), std::move(list)});
        }
    }
    const auto timers = root.find("disappearing");
    if (timers != root.end() && timers->is_object()) {
        for (auto it = timers->begin(); it != timers->end(); ++it) {
            // Cut to the longest timer, as a timer from a peer is: the sums of expiry stay in range.
            const std::optional<qint64> seconds = PayloadCodec::storedTimerSeconds(*it);
            // Zero and negative timers are left out, so an entry in the result means a running
            // timer.
            if (seconds && *seconds > 0)
                out.disappearing.append({json::toQString(it.key()), *seconds});
        }
    }
    // The names are an extra: what is not text is left out rather than failing the import.
    const auto handles = root.find("handles");
    if (handles != root.end() && handles->is_object()) {
        for (auto it = handles->begin(); it != handles->end(); ++it) {
            if (it->is_string())
                out.names.handles.append(
                    {json::toQString(it.key()), json::toQString(it->get<std::string>())});
        }
    }
    const auto renamed = root.find("renamed");
    if (renamed != root.end() && renamed->is_array()) {
        for (const Json& id : *renamed) {
            if (id.is_string())
                out.names.renamed.append(json::toQString(id.get<std::string>()));
        }
    }
    const auto own = root.find("own_handle");
    if (own != root.end() && own->is_string())
        out.names.ownHandle = json::toQString(own->get<std::string>());
    return out;
}

// The length counts UTF-16 units, and 200 is still accepted. Control characters, the Unicode line
// and paragraph separators and both slashes are refused; spaces and letters of other scripts pass.
bool isContactId(const QString& id)
{
    constexpr qsizetype kMaxContactIdLength = 200;
    if (id.isEmpty() || id.size() > kMaxContactIdLength)
        return false;
    for (const QChar c : id) {
        const char16_t u = c.unicode();
        if (u < 0x20 || (u >= 0x7f && u <= 0x9f) || u == 0x2028 || u == 0x2029 || u == '/' || u == '\\')
            return false;
    }
    return true;
}

// Edits the contents in place and returns the counts of what it took out. The contacts go first,
// because messages, timers and renamed ids are then judged by which contacts were kept.
Skipped vet(Contents& contents, const std::optional<QString>& ownAccountId)
{
    Skipped skipped;
    // Lower-cased like the ids it is compared with, so the own account is recognised in any case.
    // When it is empty, the comparison is left out.
    const QString own = ownAccountId ? ownAccountId->trimmed().toLower() : QString();
    // An id can end up in both sets when two contacts share it and only one passes.
    QSet<QString> kept, left;
    QList<Contact> contacts;
    for (const Contact& contact : std::as_const(contents.contacts)) {
        // A contact needs a usable id, and its account must be either unset or a well-formed id
        // other than the user's own.
        const bool ok = isContactId(contact.id)
            && (!contact.accountId
                || (RelayApi::isAccountId(*contact.accountId)
                    && (own.isEmpty() || contact.accountId->toLower() != own)));
        if (ok) {
            kept.insert(contact.id);
            contacts.append(contact);
        } else {
            left.insert(contact.id);
            ++skipped.contacts;
        }
    }
    contents.contacts = std::move(contacts);

    MessagesByContact messages;
    int count = 0;
    for (auto& entry : contents.messages) {
        // Drops the lists of refused contacts and also those whose key belongs to no contact in
        // the backup.
        if (kept.contains(entry.first)) {
            count += int(entry.second.size());
            messages.append(std::move(entry));
        } else {
            ++skipped.lists;
            skipped.messages += int(entry.second.size());
        }
    }
    contents.messages = std::move(messages);
    // Counted again, as parse() had included the lists just dropped.
    contents.messageCount = count;

    QList<QPair<QString, qint64>> timers;
    for (const auto& timer : std::as_const(contents.disappearing)) {
        // Milder than for messages: a timer goes only when its contact was refused. With "a" kept,
        // "b" refused and "c" not listed, the timers of "a" and "c" stay and one is counted as
        // skipped.
        if (left.contains(timer.first) && !kept.contains(timer.first))
            ++skipped.timers;
        else
            timers.append(timer);
    }
    contents.disappearing = std::move(timers);

    QStringList renamed;
    // Ids without a kept contact are dropped here without being counted.
    for (const QString& id : std::as_const(contents.names.renamed)) {
        if (kept.contains(id))
            renamed.append(id);
    }
    contents.names.renamed = std::move(renamed);
    QList<QPair<QString, QString>> handles;
    for (const auto& entry : std::as_const(contents.names.handles)) {
        if (RelayApi::isAccountId(entry.first) && (own.isEmpty() || entry.first.toLower() != own))
            handles.append(entry);
        else
            ++skipped.handles;
    }
    contents.names.handles = std::move(handles);
    return skipped;
}

// Groups are compared by id alone. Otherwise an account on either side decides, so a contact with
// an account never equals one without. Only when both lack one must id, nickname and handle all
// agree.
bool sameContact(const Contact& local, const Contact& imported)
{
    if (local.isGroup() || imported.isGroup())
        return local.id == imported.id;
    if (local.accountId || imported.accountId)
        return local.accountId == imported.accountId;
    return local.id == imported.id && local.nickname == imported.nickname && local.handle == imported.handle;
}

// Leaves out the message id, so the same message stored under another id is still recognised. Text
// is part of it: a message whose text differs counts as a different one. JSON quoting keeps the
// fields apart, so no two can run together.
QString messageSignature(const Message& message)
{
    const Json key{{"t", message.time.toMSecsSinceEpoch()}, {"m", message.mine}, {"s", message.system},
        {"x", message.text}, {"k", int(message.mediaKind)}, {"w", message.wireId.value_or(QString())},
        {"b", message.blobId.value_or(QString())}};
    return QString::fromUtf8(json::dump(key));
}

// Gives each imported contact id the id it will have here. A matching account wins, then a free or
// same-contact id is kept, and a clash gets a fresh one. Say "a" here has account X, and the
// backup has "a" with account Y and "c" with X: the imported "a" gets a fresh id and "c" becomes
// "a".
QHash<QString, QString> mapContacts(const QList<Contact>& imported, const QList<Contact>& local,
    const std::function<QString()>& freshContactId)
{
    QHash<QString, const Contact*> localById;
    QHash<QString, QString> localByAccount;
    for (const Contact& contact : local) {
        // Points into `local`, which must not change while the map is in use.
        localById.insert(contact.id, &contact);
        if (contact.accountId && !contact.isGroup())
            localByAccount.insert(*contact.accountId, contact.id);
    }
    // Holds the imported ids as well as the local ones, so a fresh id cannot collide with a
    // contact that comes later in the list and keeps its own.
    QSet<QString> taken;
    for (const Contact& contact : local)
        taken.insert(contact.id);
    for (const Contact& contact : imported)
        taken.insert(contact.id);

    QHash<QString, QString> out;
    QSet<QString> assigned;
    for (const Contact& contact : imported) {
        // When an id occurs twice, its first entry decides.
        if (out.contains(contact.id))
            continue;
        QString target;
        if (contact.accountId && !contact.isGroup() && localByAccount.contains(*contact.accountId)) {
            target = localByAccount.value(*contact.accountId);
        } else if (const Contact* existing = localById.value(contact.id); existing == nullptr) {
            target = contact.id;
        } else if (sameContact(*existing, contact)) {
            target = contact.id;
        } else {
            // Repeats until an id is unused, so the generator must not keep returning the same
            // one.
            do {
                target = freshContactId();
            } while (taken.contains(target) || assigned.contains(target));
            taken.insert(target);
        }
        assigned.insert(target);
        out.insert(contact.id, target);
    }
    return out;
}

// Compares the backup with what is here and returns only the difference.
Plan plan(const Contents& contents, const QHash<QString, QString>& contactIds, const QList<Contact>& local,
    const QHash<QString, QList<Message>>& localMessages, const std::function<QString()>& freshMessageId)
{
    Plan out;
    QSet<QString> localIds;
    for (const Contact& contact : local)
        localIds.insert(contact.id);
    for (const Contact& contact : contents.contacts) {
        // The map must cover each contact of the contents, as the one from mapContacts() does; a
        // missing id would give an empty target.
        const QString target = contactIds.value(contact.id);
        // True for a contact that exists here and for one already added in this loop, so two
        // entries with one target add a single contact.
        if (localIds.contains(target))
            continue;
        Contact added = contact;
        added.id = target;
        localIds.insert(target);
        out.newContacts.append(added);
    }

    struct Chat {
        QSet<QString> ids;
        QSet<QString> signatures;
        // An index rather than a reference, as appending to out.messages may move its elements; -1
        // until the chat has an entry there.
        qsizetype slot = -1;
    };
    QHash<QString, Chat> chats;
    // Reads a chat's local messages on first use, so chats the backup does not mention cost
    // nothing. The reference points into the hash and may not be held across the next insertion;
    // the loop below asks anew for each list.
    const auto chatFor = [&](const QString& target) -> Chat& {
        auto it = chats.find(target);
        if (it != chats.end())
            return *it;
        Chat chat;
        for (const Message& message : localMessages.value(target)) {
            chat.ids.insert(message.id);
            chat.signatures.insert(messageSignature(message));
        }
        return *chats.insert(target, std::move(chat));
    };
    for (const auto& [sourceId, list] : contents.messages) {
        // Lists under a key without a contact have been taken out by vet(); one that is still here
        // is kept under its own key.
        const QString target = contactIds.value(sourceId, sourceId);
        Chat& chat = chatFor(target);
        // Lists that map to the same chat share one entry. A list with nothing new still gets one,
        // which stays empty.
        if (chat.slot < 0) {
            chat.slot = out.messages.size();
            out.messages.append({target, {}});
        }
        for (Message message : list) {
            const QString signature = messageSignature(message);
            // Covers the local messages and those already taken from the backup, so repeats are
            // dropped and planning a backup whose messages are here already adds none.
            if (chat.signatures.contains(signature))
                continue;
            // The same id with other content is a different message: if "m1" says "hi" here and
            // "hello" in the backup, the imported one is kept under a fresh id.
            if (chat.ids.contains(message.id)) {
                do {
                    message.id = freshMessageId();
                } while (chat.ids.contains(message.id));
            }
            chat.ids.insert(message.id);
            chat.signatures.insert(signature);
            out.messages[chat.slot].second.append(std::move(message));
            ++out.added;
        }
    }
    return out;
}

// Precise to the minute: 09:07 ends the stamp as "0907".
QString fileStamp(const QDateTime& localTime)
{
    // The separator keeps the day and the time apart for a reader; ":" is refused by some file systems.
    return localTime.toString(QStringLiteral("yyyy-MM-dd_HHmm"));
}

// Replaces one UTF-16 unit at a time, so the length stays the same: "Tea & Café" becomes
// "Tea___Caf_", and an emoji outside the basic plane turns into two underscores. An empty name
// stays empty.
QString safeName(const QString& displayName)
{
    QString out = displayName;
    for (QChar& c : out) {
        const char16_t u = c.unicode();
        const bool keep = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9')
            || u == '_' || u == '-';
        if (!keep)
            c = QLatin1Char('_');
    }
    return out;
}

QString backupFileName(const QDateTime& localTime)
{
    return QStringLiteral("quorvel-backup-") + fileStamp(localTime) + QStringLiteral(".quorvel");
}

QString archiveFileName(const QString& displayName, const QDateTime& localTime)
{
    return QStringLiteral("quorvel-chat-") + safeName(displayName) + QLatin1Char('-') + fileStamp(localTime)
        + QStringLiteral(".quorvel");
}

// Uses milliseconds where the other names use minutes, so exports made within one minute do not
// share a name.
QString transcriptFileName(const QString& displayName, qint64 nowMs)
{
    return QStringLiteral("quorvel_chat_") + safeName(displayName) + QLatin1Char('_') + QString::number(nowMs)
        + QStringLiteral(".txt");
}

std::optional<QString> transcriptBody(const Message& message)
{
    // Tested before the kind, so a view-once photo does not even leave a "[photo]" behind.
    if (message.deleted || message.viewOnce)
        return std::nullopt;
    const QString dot = QStringLiteral(" \u00b7 ");
    switch (message.mediaKind) {
    case MediaKind::none:
        return message.text;
    case MediaKind::image:
        // The name is optional here: without one the result is "[photo]", whereas a file without a
        // name reads "[file · attachment]".
        return QStringLiteral("[photo") + (message.mediaName ? dot + *message.mediaName : QString())
            + QLatin1Char(']');
    case MediaKind::file:
        return QStringLiteral("[file") + dot + message.mediaName.value_or(QStringLiteral("attachment"))
            + QLatin1Char(']');
    case MediaKind::voice:
        return QStringLiteral("[voice note]");
    case MediaKind::location:
        return QStringLiteral("[location") + dot + message.text + QLatin1Char(']');
    case MediaKind::video:
        return QStringLiteral("[video]");
    case MediaKind::pay:
        return QStringLiteral("[payment request]");
    case MediaKind::sticker:
        return QStringLiteral("[sticker]");
    case MediaKind::poll:
        return QStringLiteral("[poll]");
    }
    // Reached only for a kind outside the enum.
    return message.text;
}

QString transcript(const QString& displayName, const QList<Message>& messages, const QDateTime& exportedAt,
    const QTimeZone& zone)
{
    // The lines are gathered before the header is written, because the header states their number.
    QStringList lines;
    for (const Message& message : messages) {
        const std::optional<QString> body = transcriptBody(message);
        if (!body)
            continue;
        lines << QLatin1Char('[') + localMinutes(message.time, zone) + QStringLiteral("] ")
                + (message.mine ? QStringLiteral("Me") : displayName) + QStringLiteral(": ") + *body;
    }
    QString out;
    out += QStringLiteral("Quorvel \u2014 chat export\n");
    out += QStringLiteral("with:      ") + displayName + QLatin1Char('\n');
    out += QStringLiteral("exported:  ") + localMinutes(exportedAt, zone) + QLatin1Char('\n');
    // Counts the messages written, not those passed in: five with one deleted and one view-once
    // give 3. A text with line breaks still counts once.
    out += QStringLiteral("messages:  ") + QString::number(lines.size()) + QLatin1Char('\n');
    out += QStringLiteral(
        "note: generated on-device \u00b7 view-once and unsent messages are excluded by design\n");
    out += QString(40, QLatin1Char('-')) + QLatin1Char('\n');
    for (const QString& line : lines)
        out += line + QLatin1Char('\n');
    return out;
}

} // namespace backup
