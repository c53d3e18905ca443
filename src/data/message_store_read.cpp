/*
 * Answers reads about messages: conversation lists and pages, search, media, wire ids, media paths
 * and expiry. Many methods pass a lambda to onDb, together with the value to answer when there is
 * no database to ask; the lambda binds its arguments to SQL and turns the rows into messages. The
 * page and conversation loads also bring back damage reports, which are matched against m_damaged
 * once the database part is done, so a known damaged conversation is not reported again by a page
 * load. Search skips onDb: searchMessages tries searchByIndex first and falls back to a plain row
 * search, while warmSearch reads the same index in advance.
 */
#include "data/message_store.h"

#include "data/conversation_loader.h"
#include "data/message_rows.h"
#include "data/message_store_parts.h"
#include "data/sql_database.h"
#include "data/stored_time.h"

#include <algorithm>

using namespace storeparts;

// --- row mappings ---

Message MessageStore::_messageFromRow(const DbRow& row)
{
    return storerows::readMessage(row);
}

// The values are positional: upsertContact binds them to the placeholders of kInsertContact, so a
// change of order here has to be made in that statement too.
std::vector<QVariant> MessageStore::_contactRow(const Contact& contact, int unread, qint64 sortTs)
{
    return {contact.id, contact.nickname, contact.handle, flag(contact.online),
        optionalValue(contact.accountId), qint64(unread), sortTs};
}

// Makes the query match literally anywhere in a text, for LIKE with backslash as the escape
// character. A query of 50% becomes 50\% and then %50\%%, whose only wildcards are the first and
// last signs.
QString MessageStore::_searchPattern(const QString& query)
{
    QString escaped = query;
    // Backslashes go first. Done last, this step would double the ones added for % and _, and 50%
    // would end as 50\\%, where the percent sign is a wildcard again.
    escaped.replace(u'\\', QStringLiteral("\\\\"));
    escaped.replace(u'%', QStringLiteral("\\%"));
    escaped.replace(u'_', QStringLiteral("\\_"));
    return QStringLiteral("%") + escaped + QStringLiteral("%");
}

// --- messages, reading ---

namespace {

// Several statements over one view of the file, under one lock instead of one each.
class ReadTransaction {
public:
    explicit ReadTransaction(SqlDatabase& db)
        : m_db(db)
    {
        // A plain BEGIN takes no lock yet in SQLite; the first SELECT after it fixes the view that
        // the later ones share.
        m_db.exec("BEGIN");
    }
    ~ReadTransaction()
    {
        // The destructor also runs while an exception from a read is passing through, and a second
        // one leaving it would end the program.
        try {
            m_db.exec("COMMIT");
        } catch (const DbError&) {
            // Ending a read cannot lose anything.
        }
    }
    // A copy would send a second COMMIT for the same BEGIN.
    ReadTransaction(const ReadTransaction&) = delete;
    ReadTransaction& operator=(const ReadTransaction&) = delete;

private:
    SqlDatabase& m_db;
};

// INDEXED BY makes preparing fail when the index is absent instead of letting SQLite choose
// another plan; searchByIndex relies on that to notice a file without it. The result columns are
// read by position: 0 is rowid, 1 is ts.
constexpr auto kSearchHits = "SELECT rowid, ts FROM messages INDEXED BY idx_messages_search "
                             "WHERE contact_id = ? AND deleted = 0 AND view_once = 0 AND "
                             "(body LIKE ? ESCAPE '\\' OR media_name LIKE ? ESCAPE '\\') ORDER BY ts DESC";

// The hits of a search read from idx_messages_search alone, then their rows: the newest
// kSearchLimit by time, and by row order among messages of one time, as a walk over
// idx_messages_contact finds them. The search index orders messages of one time by their text, so
// every hit of the time the cut falls on is taken before they are put in order and cut. Nothing when
// the file has no search index.
std::optional<QList<Message>> searchByIndex(
    SqlDatabase& db, const QByteArray& selectMessages, const QString& contactId, const QString& pattern)
{
    SqlStatement* hits = nullptr;
    try {
        // Prepared before the transaction starts, so the early return leaves no BEGIN behind. The
        // empty optional means "no index", which is different from an empty list of hits.
        hits = &db.prepared(kSearchHits);
    } catch (const DbError&) {
        return std::nullopt;
    }
    struct Hit {
        qint64 ts;
        qint64 rowid;
    };
    std::vector<Hit> found;
    ReadTransaction read(db);
    hits->bindText(1, contactId).bindText(2, pattern).bindText(3, pattern);
    try {
        while (hits->step()) {
            const Hit hit{hits->integer(1), hits->integer(0)};
            // Stops only at a change of time. With a limit of 3 and hits at times 9, 8, 7, 7, 6,
            // the second 7 is still taken and the 6 ends the loop; the sort and the cut below then
            // keep the 7 with the higher rowid.
            if (qsizetype(found.size()) >= MessageStore::kSearchLimit && hit.ts != found.back().ts)
                break;
            found.push_back(hit);
        }
    } catch (...) {
        // The statement belongs to the database object and outlives this call. Left in the middle
        // of its rows, it would hold the read open past the COMMIT that the destructor of the
        // transaction sends.
        hits->reset();
        throw;
    }
    hits->reset();
    std::sort(found.begin(), found.end(),
        [](const Hit& a, const Hit& b) { return a.ts != b.ts ? a.ts > b.ts : a.rowid > b.rowid; });
    // The extra hits of the last time are dropped here, before any full row is read for them.
    found.resize(std::min(found.size(), std::size_t(MessageStore::kSearchLimit)));

    // Whole rows are fetched one by one by rowid, in the sorted order, so the list needs no
    // further sorting. The transaction is still open, so each rowid refers to the same view the
    // hits came from.
    SqlStatement& one = db.prepared(messageSql(selectMessages, "WHERE rowid = ?").constData());
    QList<Message> messages;
    messages.reserve(qsizetype(found.size()));
    for (const Hit& hit : found) {
        one.bindInt(1, hit.rowid);
        messages.append(readMessages(one));
    }
    return messages;
}

} // namespace

// Reads on the database side, then records the damage after the co_await. A damaged conversation
// does not fail the load: it is reported, and the conversations that were read are still returned.
QCoro::Task<QList<Conversation>> MessageStore::loadConversations()
{
    auto task = onDb(LoadedConversations(),
        [](Core& core) { return loadConversationsFrom(*core.db, core.selectMessages); });
    LoadedConversations loaded = co_await std::move(task);
    // Replaces the list instead of adding to it, so each full load starts the record of known
    // damage afresh, and _takePages compares against this one.
    m_damaged = loaded.damaged;
    for (const QString& report : loaded.reports)
        reportWriteError(QStringLiteral("loadConversations"), report);
    co_return std::move(loaded.conversations);
}

// Works as loadConversations does but gets its list from loadSummariesFrom. Errors are reported
// under the same operation name, so the two cannot be told apart by it.
QCoro::Task<QList<Conversation>> MessageStore::loadConversationSummaries()
{
    auto task = onDb(
        LoadedConversations(), [](Core& core) { return loadSummariesFrom(*core.db, core.selectMessages); });
    LoadedConversations loaded = co_await std::move(task);
    m_damaged = loaded.damaged;
    for (const QString& report : loaded.reports)
        reportWriteError(QStringLiteral("loadConversations"), report);
    co_return std::move(loaded.conversations);
}

QCoro::Task<QList<ConversationPage>> MessageStore::loadPages(QStringList contactIds)
{
    auto task = onDb(LoadedPages(),
        [contactIds](Core& core) { return loadPagesFrom(*core.db, core.selectMessages, contactIds); });
    LoadedPages loaded = co_await std::move(task);
    co_return _takePages(std::move(loaded));
}

// The blocking form of loadPages: the calling thread waits until the executor has run the job. It
// does not pass through onDb, so it checks for a closed store itself.
QList<ConversationPage> MessageStore::loadPagesNow(QStringList contactIds)
{
    if (!m_open)
        return {};
    m_core->tail.reset();
    LoadedPages loaded = m_executor.runAndWait([core = m_core, contactIds]() -> LoadedPages {
        // Checked again inside the job, because the m_open test was made before the job got its
        // turn.
        if (!core->db)
            return LoadedPages();
        return loadPagesFrom(*core->db, core->selectMessages, contactIds);
    });
    return _takePages(std::move(loaded));
}

// Shared by loadPages and loadPagesNow. The lists damaged and reports run in parallel, entry i of
// one belonging to entry i of the other; value(i) gives an empty text if the report is missing.
// Newly found ids are added to m_damaged, so reading the same page again stays quiet.
QList<ConversationPage> MessageStore::_takePages(LoadedPages loaded)
{
    // A conversation found damaged by the first read was reported then.
    for (qsizetype i = 0; i < loaded.damaged.size(); ++i) {
        if (m_damaged.contains(loaded.damaged[i]))
            continue;
        m_damaged.append(loaded.damaged[i]);
        reportWriteError(QStringLiteral("loadConversations"), loaded.reports.value(i));
    }
    return std::move(loaded.pages);
}

// Pages backwards from the oldest message the caller holds, given by its time and id. For a cursor
// of time 100 and id m5 it takes messages before 100, and those at 100 whose id sorts before m5.
// The id part keeps messages of one time from being skipped or repeated at a page border.
QCoro::Task<QList<Message>> MessageStore::loadOlderMessages(
    QString contactId, qint64 beforeTs, QString beforeId)
{
    return onDb(QList<Message>(), [contactId, beforeTs, beforeId](Core& core) {
        // ORDER BY has to use the same pair, ts then id, as the comparison in WHERE; otherwise the
        // limit would cut at a place the next cursor does not describe.
        SqlStatement& page = core.db->prepared(messageSql(core.selectMessages,
            "WHERE contact_id = ? AND (ts < ? OR (ts = ? AND id < ?)) ORDER BY ts DESC, id DESC LIMIT 80")
                                                   .constData());
        page.bindText(1, contactId).bindInt(2, beforeTs).bindInt(3, beforeTs).bindText(4, beforeId);
        QList<Message> messages = readMessages(page, kPageSize);
        // The query runs newest first so that the limit keeps the messages nearest the cursor;
        // callers get them oldest first.
        std::reverse(messages.begin(), messages.end());
        return messages;
    });
}

// Has no limit, so the answer grows with the conversation. Messages of one time come in no fixed
// order, since only ts is sorted on.
QCoro::Task<QList<Message>> MessageStore::loadAllMessages(QString contactId)
{
    return onDb(QList<Message>(), [contactId](Core& core) {
        SqlStatement& all = core.db->prepared(
            messageSql(core.selectMessages, "WHERE contact_id = ? ORDER BY ts ASC").constData());
        all.bindText(1, contactId);
        return readMessages(all);
    });
}

// Gives each message with its row number, so a caller can pass the last number it got as afterRow
// and go on from there; the comparison is strict, so that row is not returned twice.
QCoro::Task<QList<QPair<qint64, Message>>> MessageStore::loadOwnSending(
    QString contactId, qint64 afterRow, int limit)
{
    return onDb(QList<QPair<qint64, Message>>(), [contactId, afterRow, limit](Core& core) {
        // Row numbers grow with each insert: their order is the order the messages were written in.
        SqlStatement& waiting = core.db->prepared(
            "SELECT rowid FROM messages WHERE contact_id = ? AND mine = 1 AND status = ? AND deleted = 0 "
            "AND wire_id IS NOT NULL AND rowid > ? ORDER BY rowid LIMIT ?");
        // A negative LIMIT means no limit at all in SQLite, so a negative argument is raised to 0
        // and yields nothing.
        waiting.bindText(1, contactId)
            .bindInt(2, int(MessageStatus::sending))
            .bindInt(3, afterRow)
            .bindInt(4, std::max(limit, 0));
        std::vector<qint64> rows;
        // The row numbers are collected before any whole message is read, so the first statement
        // is finished when the second one starts.
        eachRow(waiting, [&] { rows.push_back(waiting.integer(0)); });
        SqlStatement& one = core.db->prepared(messageSql(core.selectMessages, "WHERE rowid = ?").constData());
        QList<QPair<qint64, Message>> out;
        out.reserve(qsizetype(rows.size()));
        for (const qint64 row : rows) {
            one.bindInt(1, row);
            for (Message& message : readMessages(one))
                out.append({row, std::move(message)});
        }
        return out;
    });
}

// Every picture, file and voice note with a path, not deleted and not view once, newest first, with
// its conversation's id; only the id, time, side and media fields of each are read.
QCoro::Task<QList<QPair<QString, Message>>> MessageStore::loadAllMediaMessages()
{
    return onDb(QList<QPair<QString, Message>>(), [](Core& core) {
        // With thousands of items, reading whole rows would cost several times as much.
        SqlStatement& media = core.db->prepared(
            "SELECT contact_id, id, ts, mine, media_kind, media_name, media_size, media_path, media_key "
            "FROM messages WHERE media_path IS NOT NULL AND media_path != '' AND deleted = 0 AND "
            "view_once = 0 AND media_kind IN (1, 2, 3) ORDER BY ts DESC");
        // The query spells the kinds as bare numbers. This stops the build if the enum is
        // renumbered, and it also lets the cast to MediaKind below rely on getting one of the
        // three.
        static_assert(int(MediaKind::image) == 1 && int(MediaKind::file) == 2 && int(MediaKind::voice) == 3);
        // Keeps NULL apart from an empty text, which text() alone would not show.
        const auto optionalText = [&media](int column) {
            return media.isNull(column) ? std::optional<QString>()
                                        : std::optional<QString>(media.text(column));
        };
        QList<QPair<QString, Message>> out;
        eachRow(media, [&] {
            // SQLite can hold a value of another type than its column declares, so the fields that
            // identify and order a message are checked before use. The error names the first one
            // that fails.
            if (!media.isText(0) || !media.isText(1) || !media.isInteger(2))
                storerows::badRow(!media.isText(0) ? "contact_id" : !media.isText(1) ? "id" : "ts");
            auto& [contactId, m] = out.emplaceBack();
            contactId = media.text(0);
            m.id = media.text(1);
            m.time = storedtime::fromMillis(media.integer(2));
            m.mine = media.integer(3) == 1;
            m.mediaKind = MediaKind(media.integer(4));
            m.mediaName = optionalText(5);
            if (!media.isNull(6))
                m.mediaSize = media.integer(6);
            m.mediaPath = media.text(7);
            m.mediaKey = optionalText(8);
        });
        return out;
    });
}

// Blank input is answered at once: its pattern would be %%, which matches every body that is not
// NULL.
QCoro::Task<QList<Message>> MessageStore::searchMessages(QString contactId, QString query)
{
    const QString trimmed = query.trimmed();
    if (trimmed.isEmpty())
        return readyTask(QList<Message>());
    const QString pattern = _searchPattern(trimmed);
    if (!m_open)
        return readyTask(QList<Message>());
    // Not through onDb, which would bring the cache back to its everyday size.
    m_core->tail.reset();
    return m_executor.run([core = m_core, contactId, pattern]() -> QList<Message> {
        if (!core->db)
            return {};
        core->enterSearchCache();
        SqlDatabase& db = *core->db;
        // An empty list is a complete answer and is returned as it is; only the missing optional
        // leads on to the row search below.
        if (auto found = searchByIndex(db, core->selectMessages, contactId, pattern))
            return std::move(*found);
        // A file without the search index (it could not be built) is searched row by row.
        SqlStatement& search = db.prepared(messageSql(core->selectMessages,
            "WHERE contact_id = ? AND deleted = 0 AND view_once = 0 AND (body LIKE ? ESCAPE '\\' OR "
            "media_name LIKE ? ESCAPE '\\') ORDER BY ts DESC LIMIT 200")
                                               .constData());
        search.bindText(1, contactId).bindText(2, pattern).bindText(3, pattern);
        return readMessages(search);
    });
}

// Reads the part of the search index that belongs to one conversation, so that its pages are
// already in memory when a search comes. It enters the same cache mode as searchMessages; a call
// through onDb in between brings the cache back to its everyday size.
QCoro::Task<void> MessageStore::warmSearch(QString contactId)
{
    if (!m_open)
        return readyTask();
    m_core->tail.reset();
    return m_executor.run([core = m_core, contactId]() {
        if (!core->db)
            return;
        core->enterSearchCache();
        try {
            // The length test holds for each body that is not NULL; its use is to make SQLite read
            // the text itself, which a bare count would not need. Without the index, preparing
            // throws and the warming is skipped.
            SqlStatement& scan = core->db->prepared(
                "SELECT count(*) FROM messages INDEXED BY idx_messages_search WHERE contact_id = ? AND "
                "deleted = 0 AND view_once = 0 AND length(body) >= 0");
            scan.bindText(1, contactId);
            eachRow(scan, [] {});
        } catch (const DbError&) {
            // Only the speed of the next search depends on it.
        }
    });
}

// Ignores which side sent the message, unlike hasWire, and gives the raw row, including one marked
// deleted.
QCoro::Task<std::optional<DbRow>> MessageStore::messageByWire(QString contactId, QString wireId)
{
    return onDb(std::optional<DbRow>(), [contactId, wireId](SqlDatabase& db) {
        const auto rows = db.query(
            "SELECT * FROM messages WHERE contact_id = ? AND wire_id = ? LIMIT 1", {contactId, wireId});
        return rows.empty() ? std::optional<DbRow>() : std::optional<DbRow>(rows.front());
    });
}

QCoro::Task<bool> MessageStore::hasWire(QString contactId, QString wireId, bool mine)
{
    return onDb(false, [contactId, wireId, mine](SqlDatabase& db) {
        try {
            SqlStatement& find = db.prepared(
                "SELECT 1 FROM messages WHERE wire_id = ? AND contact_id = ? AND mine = ? LIMIT 1");
            find.bindText(1, wireId).bindText(2, contactId).bindInt(3, mine ? 1 : 0);
            const bool found = find.step();
            // One step is enough for the answer, but it leaves the statement standing on a row;
            // the reset ends that read.
            find.reset();
            return found;
        } catch (const DbError&) {
            // Unreadable counts as not stored: a repeat shown twice is better than a message lost.
            return false;
        }
    });
}

// The first set holds the wire ids of messages from the other side, the second those of own
// messages (mine = 1). Rows without a wire id are left out.
QCoro::Task<std::pair<WireFingerprints, WireFingerprints>> MessageStore::wireFingerprints(QString contactId)
{
    using Sets = std::pair<WireFingerprints, WireFingerprints>;
    return onDb(Sets(), [contactId](SqlDatabase& db) {
        Sets sets;
        SqlStatement& ids
            = db.prepared("SELECT wire_id, mine FROM messages WHERE contact_id = ? AND wire_id IS NOT NULL");
        ids.bindText(1, contactId);
        eachRow(ids, [&] { (ids.integer(1) == 1 ? sets.second : sets.first).insert(ids.text(0)); });
        return sets;
    });
}

// A path used by several messages appears once for each, and rows marked deleted are included.
QCoro::Task<QStringList> MessageStore::mediaPathsFor(QString contactId)
{
    return onDb(QStringList(), [contactId](SqlDatabase& db) {
        QStringList paths;
        for (const auto& row : db.query("SELECT media_path FROM messages WHERE contact_id = ? AND "
                                        "media_path IS NOT NULL",
                 {contactId}))
            paths.append(row.value(QStringLiteral("media_path")).toString());
        return paths;
    });
}

// Counts over all conversations, rows marked deleted included; 0 means that no message row names
// the path.
QCoro::Task<qint64> MessageStore::mediaPathRefs(QString path)
{
    return onDb(qint64(0), [path](SqlDatabase& db) {
        const auto rows = db.query("SELECT COUNT(*) AS n FROM messages WHERE media_path = ?", {path});
        return rows.empty() ? qint64(0) : rows.front().value(QStringLiteral("n")).toLongLong();
    });
}

// Only lists the rows and deletes nothing. With now at 1000, a message expiring at 1000 is
// returned and one at 1001 is not; NULL and 0 count as no expiry.
QCoro::Task<QList<DbRow>> MessageStore::loadExpiredMessages(qint64 now)
{
    return onDb(QList<DbRow>(), [now](SqlDatabase& db) {
        return toList(db.query("SELECT contact_id, id, media_path FROM messages WHERE expires_at > 0 AND "
                               "expires_at <= ?",
            {now}));
    });
}
