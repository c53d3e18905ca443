// The message database at the size of a long-used account: 100,000 messages over 200 conversations.
// Three operations run twice, through the store and straight on the encrypted SQLite C API with the
// same key, schema and pragmas, and the program ends by printing the store's time over the raw time
// for each: the latest page of one conversation, opening the database and loading every
// conversation's first page, and inserting every message in one transaction. A few store-only
// measurements follow (one insert at a time, an older page, a search).
//
//     build/bench/message_store_bench [--benchmark_filter=...]
#include "data/message_store.h"
#include "data/message_store_schema.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#define SQLITE_HAS_CODEC 1
#include <sqlcipher/sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

constexpr int kConversations = 200;
constexpr int kMessages = 100'000;
constexpr int kPerConversation = kMessages / kConversations;
const QString kKey = QStringLiteral("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");

void ensureApp()
{
    static int argc = 1;
    static char name[] = "message_store_bench";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
}

QString contactId(int c)
{
    return QStringLiteral("c%1").arg(c);
}

Message messageAt(int c, int i)
{
    Message m(QStringLiteral("m%1").arg(1000 + i),
        QStringLiteral("message %1 of conversation %2 about lunch plans and the weather").arg(i).arg(c),
        i % 2 == 0, QDateTime::fromMSecsSinceEpoch(1767225600000 + qint64(i) * 60'000 + c));
    m.wireId = QStringLiteral("w%1-dev%2").arg(1000 + i).arg(c);
    m.status = MessageStatus::read;
    return m;
}

QList<Conversation> corpus()
{
    QList<Conversation> conversations;
    for (int c = 0; c < kConversations; ++c) {
        Conversation conversation(
            Contact{contactId(c), QStringLiteral("Person %1").arg(c), QStringLiteral("p%1").arg(c), false,
                QStringLiteral("acc%1").arg(c), false},
            {});
        for (int i = 0; i < kPerConversation; ++i)
            conversation.messages.append(messageAt(c, i));
        conversations.append(std::move(conversation));
    }
    return conversations;
}

// ---- the raw side: the C API with nothing of ours in between

// A message as a plain program on the C API would hold it.
struct RawMessage {
    std::string id;
    std::string contactId;
    std::string body;
    sqlite3_int64 mine = 0;
    sqlite3_int64 ts = 0;
    sqlite3_int64 viewOnce = 0;
    sqlite3_int64 viewed = 0;
    sqlite3_int64 status = 0;
    std::string wireId;
    std::string senderId;
    sqlite3_int64 readReceiptSent = 0;
    std::string replyText;
    sqlite3_int64 deleted = 0;
    sqlite3_int64 edited = 0;
    std::string reaction;
    sqlite3_int64 mediaKind = 0;
    std::string blobId;
    std::string contentType;
    std::string mediaName;
    sqlite3_int64 mediaSize = 0;
    std::string mediaPath;
    std::string mediaKey;
    sqlite3_int64 expiresAt = 0;
    sqlite3_int64 system = 0;
    std::string readBy;
    std::string reactionsBy;
};

struct RawConversation {
    std::string id;
    std::string nickname;
    std::string handle;
    sqlite3_int64 online = 0;
    std::string accountId;
    sqlite3_int64 unread = 0;
    std::vector<RawMessage> messages;
    bool historyComplete = true;
    std::unordered_set<std::string> pastWires;
    std::unordered_set<std::string> pastMineWires;
};

struct RawGroupRow {
    std::string gid;
    std::string name;
    std::string accountId;
};

[[noreturn]] void rawFail(sqlite3* db, const char* what)
{
    throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
}

void rawExec(sqlite3* db, const char* sql)
{
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
        rawFail(db, sql);
}

struct RawStatement {
    sqlite3_stmt* stmt = nullptr;
    RawStatement(sqlite3* db, const char* sql)
    {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK)
            rawFail(db, sql);
    }
    ~RawStatement() { sqlite3_finalize(stmt); }
    RawStatement(const RawStatement&) = delete;
    RawStatement& operator=(const RawStatement&) = delete;
};

std::string rawText(sqlite3_stmt* stmt, int column)
{
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
    return text != nullptr ? std::string(text, size_t(sqlite3_column_bytes(stmt, column))) : std::string();
}

RawMessage rawMessage(sqlite3_stmt* s)
{
    RawMessage m;
    m.id = rawText(s, 0);
    m.contactId = rawText(s, 1);
    m.body = rawText(s, 2);
    m.mine = sqlite3_column_int64(s, 3);
    m.ts = sqlite3_column_int64(s, 4);
    m.viewOnce = sqlite3_column_int64(s, 5);
    m.viewed = sqlite3_column_int64(s, 6);
    m.status = sqlite3_column_int64(s, 7);
    m.wireId = rawText(s, 8);
    m.senderId = rawText(s, 9);
    m.readReceiptSent = sqlite3_column_int64(s, 10);
    m.replyText = rawText(s, 11);
    m.deleted = sqlite3_column_int64(s, 12);
    m.edited = sqlite3_column_int64(s, 13);
    m.reaction = rawText(s, 14);
    m.mediaKind = sqlite3_column_int64(s, 15);
    m.blobId = rawText(s, 16);
    m.contentType = rawText(s, 17);
    m.mediaName = rawText(s, 18);
    m.mediaSize = sqlite3_column_int64(s, 19);
    m.mediaPath = rawText(s, 20);
    m.mediaKey = rawText(s, 21);
    m.expiresAt = sqlite3_column_int64(s, 22);
    m.system = sqlite3_column_int64(s, 23);
    m.readBy = rawText(s, 24);
    m.reactionsBy = rawText(s, 25);
    return m;
}

const std::string kColumns = schema::kMessageColumns;
const std::string kPageSql = "SELECT " + kColumns
    + " FROM messages WHERE contact_id = ? AND (ts < ? OR (ts = ? AND id < ?)) "
      "ORDER BY ts DESC, id DESC LIMIT 80";
const std::string kFirstPageSql
    = "SELECT " + kColumns + " FROM messages WHERE contact_id = ? ORDER BY ts DESC, id DESC LIMIT 81";
const std::string kInsertSql = "INSERT INTO messages (" + kColumns
    + ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// Opens and keys the file as the store does: the same flags, passphrase, checks and pragmas, and the
// same version handshake (creating the tables of a new file).
sqlite3* rawOpen(const std::string& path)
{
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(
            path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr)
        != SQLITE_OK)
        rawFail(db, "open");
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, 5000);
    const QByteArray key = kKey.toUtf8();
    if (sqlite3_key(db, key.constData(), int(key.size())) != SQLITE_OK)
        rawFail(db, "key");
    rawExec(db, "PRAGMA cipher_version");
    rawExec(db, "SELECT count(*) FROM sqlite_master");
    rawExec(db, "PRAGMA journal_mode = WAL");
    rawExec(db, "PRAGMA synchronous = NORMAL");
    rawExec(db, "PRAGMA cache_size = -32768");
    rawExec(db, "BEGIN IMMEDIATE");
    int version = 0;
    {
        RawStatement pragma(db, "PRAGMA user_version");
        if (sqlite3_step(pragma.stmt) == SQLITE_ROW)
            version = sqlite3_column_int(pragma.stmt, 0);
    }
    if (version == 0) {
        for (const char* statement : schema::kCreate)
            rawExec(db, statement);
        rawExec(db, "PRAGMA user_version = 15");
    }
    rawExec(db, "COMMIT");
    return db;
}

std::vector<RawMessage> rawLatestPage(RawStatement& page, const std::string& contact)
{
    sqlite3_reset(page.stmt);
    sqlite3_bind_text(page.stmt, 1, contact.data(), int(contact.size()), SQLITE_STATIC);
    sqlite3_bind_int64(page.stmt, 2, std::numeric_limits<sqlite3_int64>::max());
    sqlite3_bind_int64(page.stmt, 3, std::numeric_limits<sqlite3_int64>::max());
    sqlite3_bind_text(page.stmt, 4, "", 0, SQLITE_STATIC);
    std::vector<RawMessage> out;
    while (sqlite3_step(page.stmt) == SQLITE_ROW)
        out.push_back(rawMessage(page.stmt));
    std::reverse(out.begin(), out.end());
    return out;
}

std::vector<RawConversation> rawLoadConversations(sqlite3* db)
{
    std::vector<RawGroupRow> groups;
    {
        RawStatement rows(db, "SELECT gid, name FROM groups");
        while (sqlite3_step(rows.stmt) == SQLITE_ROW)
            groups.push_back({rawText(rows.stmt, 0), rawText(rows.stmt, 1), {}});
        RawStatement members(db, "SELECT gid, account_id, is_admin FROM group_members");
        while (sqlite3_step(members.stmt) == SQLITE_ROW)
            groups.push_back({rawText(members.stmt, 0), {}, rawText(members.stmt, 1)});
    }
    std::vector<RawConversation> out;
    RawStatement contacts(
        db, "SELECT id, nickname, handle, online, account_id, unread FROM contacts ORDER BY sort_ts DESC");
    RawStatement page(db, kFirstPageSql.c_str());
    RawStatement wires(db, "SELECT wire_id, mine FROM messages WHERE contact_id = ? AND wire_id IS NOT NULL");
    while (sqlite3_step(contacts.stmt) == SQLITE_ROW) {
        RawConversation conversation;
        conversation.id = rawText(contacts.stmt, 0);
        conversation.nickname = rawText(contacts.stmt, 1);
        conversation.handle = rawText(contacts.stmt, 2);
        conversation.online = sqlite3_column_int64(contacts.stmt, 3);
        conversation.accountId = rawText(contacts.stmt, 4);
        conversation.unread = sqlite3_column_int64(contacts.stmt, 5);
        sqlite3_reset(page.stmt);
        sqlite3_bind_text(page.stmt, 1, conversation.id.data(), int(conversation.id.size()), SQLITE_STATIC);
        while (sqlite3_step(page.stmt) == SQLITE_ROW)
            conversation.messages.push_back(rawMessage(page.stmt));
        if (conversation.messages.size() > 80) {
            conversation.messages.resize(80);
            conversation.historyComplete = false;
            sqlite3_reset(wires.stmt);
            sqlite3_bind_text(
                wires.stmt, 1, conversation.id.data(), int(conversation.id.size()), SQLITE_STATIC);
            while (sqlite3_step(wires.stmt) == SQLITE_ROW) {
                (sqlite3_column_int64(wires.stmt, 1) == 1 ? conversation.pastMineWires
                                                          : conversation.pastWires)
                    .insert(rawText(wires.stmt, 0));
            }
        }
        std::reverse(conversation.messages.begin(), conversation.messages.end());
        out.push_back(std::move(conversation));
    }
    return out;
}

void bindText(sqlite3_stmt* stmt, int index, const std::string& text)
{
    sqlite3_bind_text(stmt, index, text.data(), int(text.size()), SQLITE_STATIC);
}

void bindOptionalText(sqlite3_stmt* stmt, int index, const std::string& text)
{
    if (text.empty())
        sqlite3_bind_null(stmt, index);
    else
        bindText(stmt, index, text);
}

void rawInsertAll(sqlite3* db, const std::vector<RawConversation>& conversations)
{
    rawExec(db, "BEGIN IMMEDIATE");
    RawStatement contact(db,
        "INSERT INTO contacts (id, nickname, handle, online, account_id, unread, sort_ts) VALUES (?, ?, ?, "
        "?, ?, ?, ?)");
    RawStatement message(db, kInsertSql.c_str());
    for (const RawConversation& c : conversations) {
        sqlite3_reset(contact.stmt);
        bindText(contact.stmt, 1, c.id);
        bindText(contact.stmt, 2, c.nickname);
        bindText(contact.stmt, 3, c.handle);
        sqlite3_bind_int64(contact.stmt, 4, c.online);
        bindText(contact.stmt, 5, c.accountId);
        sqlite3_bind_int64(contact.stmt, 6, c.unread);
        sqlite3_bind_int64(contact.stmt, 7, c.messages.empty() ? 0 : c.messages.back().ts);
        if (sqlite3_step(contact.stmt) != SQLITE_DONE)
            rawFail(db, "insert contact");
        for (const RawMessage& m : c.messages) {
            sqlite3_stmt* s = message.stmt;
            sqlite3_reset(s);
            bindText(s, 1, m.id);
            bindText(s, 2, c.id);
            bindText(s, 3, m.body);
            sqlite3_bind_int64(s, 4, m.mine);
            sqlite3_bind_int64(s, 5, m.ts);
            sqlite3_bind_int64(s, 6, m.viewOnce);
            sqlite3_bind_int64(s, 7, m.viewed);
            sqlite3_bind_int64(s, 8, m.status);
            bindOptionalText(s, 9, m.wireId);
            bindOptionalText(s, 10, m.senderId);
            sqlite3_bind_int64(s, 11, m.readReceiptSent);
            bindOptionalText(s, 12, m.replyText);
            sqlite3_bind_int64(s, 13, m.deleted);
            sqlite3_bind_int64(s, 14, m.edited);
            bindOptionalText(s, 15, m.reaction);
            sqlite3_bind_int64(s, 16, m.mediaKind);
            bindOptionalText(s, 17, m.blobId);
            bindOptionalText(s, 18, m.contentType);
            bindOptionalText(s, 19, m.mediaName);
            sqlite3_bind_null(s, 20);
            bindOptionalText(s, 21, m.mediaPath);
            bindOptionalText(s, 22, m.mediaKey);
            sqlite3_bind_int64(s, 23, m.expiresAt);
            sqlite3_bind_int64(s, 24, m.system);
            bindOptionalText(s, 25, m.readBy);
            bindOptionalText(s, 26, m.reactionsBy);
            if (sqlite3_step(s) != SQLITE_DONE)
                rawFail(db, "insert message");
        }
    }
    rawExec(db, "COMMIT");
}

std::vector<RawConversation> rawCorpus()
{
    std::vector<RawConversation> out;
    for (const Conversation& conversation : corpus()) {
        RawConversation c;
        c.id = conversation.contact.id.toStdString();
        c.nickname = conversation.contact.nickname.toStdString();
        c.handle = conversation.contact.handle.toStdString();
        c.accountId = conversation.contact.accountId.value_or(QString()).toStdString();
        for (const Message& m : conversation.messages) {
            RawMessage r;
            r.id = m.id.toStdString();
            r.body = m.text.toStdString();
            r.mine = m.mine ? 1 : 0;
            r.ts = m.time.toMSecsSinceEpoch();
            r.status = qint64(m.status);
            r.wireId = m.wireId.value_or(QString()).toStdString();
            c.messages.push_back(std::move(r));
        }
        out.push_back(std::move(c));
    }
    return out;
}

// ---- one filled database shared by the read benchmarks

// The file is filled once, through the store, and closed: each side then reads it through a
// connection of its own, opened as an application would open it at start.
struct Filled {
    QTemporaryDir dir;
    QString path;
    Filled()
    {
        MessageStore store(dir.path());
        QCoro::waitFor(store.open(kKey));
        QCoro::waitFor(store.seedAll(corpus()));
        path = *store.path();
        QCoro::waitFor(store.close());
    }
};

Filled& filled()
{
    ensureApp();
    static Filled instance;
    return instance;
}

// ---- side by side: each iteration runs the raw side, then the store, on the same data

// Wall-clock and processor time (of the whole process, the store's worker thread included) of one
// run of a function.
struct Cost {
    double wallUs = 0;
    double cpuUs = 0;
};

double processCpuUs()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e6 + double(now.tv_nsec) / 1e3;
}

template <typename F> Cost measure(F&& run)
{
    const double cpuBefore = processCpuUs();
    const auto wallBefore = std::chrono::steady_clock::now();
    run();
    const auto wallAfter = std::chrono::steady_clock::now();
    return {std::chrono::duration<double, std::micro>(wallAfter - wallBefore).count(),
        processCpuUs() - cpuBefore};
}

double medianOf(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The pairs of one benchmark. Running the two sides in turn puts both under the same load of the
// machine; the ratios are taken pair by pair.
struct Pairs {
    std::vector<Cost> store;
    std::vector<Cost> raw;

    void report(benchmark::State& state) const
    {
        std::vector<double> storeWall, rawWall, storeCpu, rawCpu, wallRatio, cpuRatio;
        for (size_t i = 0; i < store.size(); ++i) {
            storeWall.push_back(store[i].wallUs);
            rawWall.push_back(raw[i].wallUs);
            storeCpu.push_back(store[i].cpuUs);
            rawCpu.push_back(raw[i].cpuUs);
            wallRatio.push_back(store[i].wallUs / raw[i].wallUs);
            cpuRatio.push_back(store[i].cpuUs / raw[i].cpuUs);
        }
        state.counters["store_us"] = medianOf(storeWall);
        state.counters["raw_us"] = medianOf(rawWall);
        state.counters["ratio"] = medianOf(wallRatio);
        state.counters["store_cpu_us"] = medianOf(storeCpu);
        state.counters["raw_cpu_us"] = medianOf(rawCpu);
        state.counters["cpu_ratio"] = medianOf(cpuRatio);
    }
};

// ---- (a) the latest page of one conversation

// The store's side runs inside one coroutine on the event loop, as the application awaits its
// operations.
QCoro::Task<void> latestPagePairs(
    MessageStore& store, RawStatement& page, benchmark::State& state, Pairs& pairs)
{
    const std::string rawContact = contactId(137).toStdString();
    const QString contact = contactId(137);
    for (auto _ : state) {
        pairs.raw.push_back(measure([&] {
            const auto rows = rawLatestPage(page, rawContact);
            benchmark::DoNotOptimize(rows.size());
        }));
        const double cpuBefore = processCpuUs();
        const auto wallBefore = std::chrono::steady_clock::now();
        // The newest page: everything before a point after the last message.
        const QList<Message> messages
            = co_await store.loadOlderMessages(contact, std::numeric_limits<qint64>::max(), QString());
        benchmark::DoNotOptimize(messages.size());
        pairs.store.push_back(
            {std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - wallBefore).count(),
                processCpuUs() - cpuBefore});
    }
}

void BM_LatestPage(benchmark::State& state)
{
    Filled& data = filled();
    MessageStore store(data.dir.path());
    QCoro::waitFor(store.open(kKey));
    sqlite3* db = rawOpen(data.path.toStdString());
    Pairs pairs;
    {
        RawStatement page(db, kPageSql.c_str());
        QCoro::waitFor(latestPagePairs(store, page, state, pairs));
    }
    sqlite3_close(db);
    QCoro::waitFor(store.close());
    pairs.report(state);
}
BENCHMARK(BM_LatestPage)->Unit(benchmark::kMicrosecond)->Iterations(3000)->UseRealTime();

// ---- (b) opening the database and loading every conversation's first page

void BM_OpenAndLoad(benchmark::State& state)
{
    Filled& data = filled();
    const std::string path = data.path.toStdString();
    // One store object, opened and closed again each time, as the application holds one.
    MessageStore store(data.dir.path());
    Pairs pairs;
    for (auto _ : state) {
        pairs.raw.push_back(measure([&] {
            sqlite3* db = rawOpen(path);
            const auto conversations = rawLoadConversations(db);
            benchmark::DoNotOptimize(conversations.size());
            sqlite3_close(db);
        }));
        pairs.store.push_back(measure([&] {
            QCoro::waitFor(store.open(kKey));
            const auto conversations = QCoro::waitFor(store.loadConversations());
            benchmark::DoNotOptimize(conversations.size());
            QCoro::waitFor(store.close());
        }));
    }
    pairs.report(state);
}
BENCHMARK(BM_OpenAndLoad)->Unit(benchmark::kMillisecond)->Iterations(7)->UseRealTime();

// ---- (c) inserting every message in one transaction

void removeDatabase(const QString& path)
{
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
        QFile::remove(path + QString::fromLatin1(suffix));
}

void BM_InsertAll(benchmark::State& state)
{
    ensureApp();
    const QList<Conversation> conversations = corpus();
    const std::vector<RawConversation> rawConversations = rawCorpus();
    QTemporaryDir rawDir;
    const QString rawPath = rawDir.filePath(QString::fromLatin1(MessageStore::kFileName));
    QTemporaryDir storeDir;
    MessageStore store(storeDir.path());
    Pairs pairs;
    for (auto _ : state) {
        removeDatabase(rawPath);
        sqlite3* db = rawOpen(rawPath.toStdString());
        pairs.raw.push_back(measure([&] { rawInsertAll(db, rawConversations); }));
        sqlite3_close(db);

        removeDatabase(storeDir.filePath(QString::fromLatin1(MessageStore::kFileName)));
        QCoro::waitFor(store.open(kKey));
        pairs.store.push_back(measure([&] { QCoro::waitFor(store.seedAll(conversations)); }));
        QCoro::waitFor(store.close());
    }
    pairs.report(state);
}
BENCHMARK(BM_InsertAll)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// ---- the store alone

void BM_InsertOneByOne_Store(benchmark::State& state)
{
    ensureApp();
    const QList<Conversation> conversations = corpus();
    for (auto _ : state) {
        state.PauseTiming();
        QTemporaryDir dir;
        MessageStore store(dir.path());
        QCoro::waitFor(store.open(kKey));
        for (const auto& conversation : conversations)
            QCoro::waitFor(store.upsertContact(conversation.contact, 0));
        state.ResumeTiming();
        // As the receiving path does: one insertMessage per message, not awaited one by one.
        std::vector<QCoro::Task<void>> pending;
        pending.reserve(kMessages);
        for (int i = 0; i < kPerConversation; ++i)
            for (const auto& conversation : conversations)
                pending.push_back(store.insertMessage(conversation.contact.id, conversation.messages[i]));
        for (auto& task : pending)
            QCoro::waitFor(std::move(task));
        state.PauseTiming();
        QCoro::waitFor(store.close());
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_InsertOneByOne_Store)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_OlderPage_Store(benchmark::State& state)
{
    Filled& data = filled();
    MessageStore store(data.dir.path());
    QCoro::waitFor(store.open(kKey));
    const Message middle = messageAt(42, kPerConversation / 2);
    for (auto _ : state) {
        const auto page = QCoro::waitFor(
            store.loadOlderMessages(contactId(42), middle.time.toMSecsSinceEpoch(), middle.id));
        benchmark::DoNotOptimize(page.size());
    }
    QCoro::waitFor(store.close());
}
BENCHMARK(BM_OlderPage_Store)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Search_Store(benchmark::State& state)
{
    Filled& data = filled();
    MessageStore store(data.dir.path());
    QCoro::waitFor(store.open(kKey));
    for (auto _ : state) {
        const auto hits = QCoro::waitFor(store.searchMessages(contactId(99), QStringLiteral("message 42")));
        benchmark::DoNotOptimize(hits.size());
    }
    QCoro::waitFor(store.close());
}
BENCHMARK(BM_Search_Store)->Unit(benchmark::kMicrosecond)->UseRealTime();

// ---- the ratios

// Shows every run as usual, then the three pairs together.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (!run.error_occurred && run.counters.count("ratio") != 0)
                m_pairs[run.run_name.function_name] = run.counters;
        }
    }

    void printRatios() const
    {
        std::printf("\nThe store beside the raw C API: medians per operation, ratio = store / raw "
                    "(target 1.5 or less)\n");
        std::printf("  %-12s %12s %12s %7s   %12s %12s %7s\n", "", "store wall", "raw wall", "ratio",
            "store cpu", "raw cpu", "ratio");
        for (const char* name : {"LatestPage", "OpenAndLoad", "InsertAll"}) {
            const auto it = m_pairs.find(std::string("BM_") + name);
            if (it == m_pairs.end()) {
                std::printf("  %-12s (not run)\n", name);
                continue;
            }
            const auto& c = it->second;
            std::printf("  %-12s %10.0fus %10.0fus %7.2f   %10.0fus %10.0fus %7.2f\n", name,
                double(c.at("store_us")), double(c.at("raw_us")), double(c.at("ratio")),
                double(c.at("store_cpu_us")), double(c.at("raw_cpu_us")), double(c.at("cpu_ratio")));
        }
    }

private:
    std::map<std::string, benchmark::UserCounters> m_pairs;
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios();
    benchmark::Shutdown();
    return 0;
}
