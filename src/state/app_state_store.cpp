// Database start: opening it with the key of the recovery phrase, loading conversations, call log,
// stories and timers, reseeding the id counters, repairing and migrating media paths, and the sweep of
// expired disappearing messages.
#include "state/app_state.h"
#include "state/app_state_parts.h"

#include "core/async.h"
#include "core/heap.h"
#include "crypto/media_crypto.h"
#include "data/page_cipher.h"
#include "diag/event_log.h"
#include "state/account/settings_codec.h"
#include "state/messaging/conversation_pages.h"
#include "state/state_text.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <atomic>

namespace {

using statetext::errorText;

// The last three non-empty segments of a path, joined by "/".
QString shortPath(const QString& path)
{
    const QStringList segments = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (segments.size() <= 3)
        return path;
    return segments.mid(segments.size() - 3).join(QLatin1Char('/'));
}

// The page routines are put in place (or refused) at the process's first open; a library update that
// turned them off shows once in the log, with why and how many pages had gone the library's way.
void notePageRoutines(StateCore& core)
{
    static std::atomic<bool> noted{false};
    const page_cipher::Status pages = page_cipher::status();
    if (pages.installed || noted.exchange(true))
        return;
    core.log(QStringLiteral("storage"), QStringLiteral("page_routines_off"),
        Json{{"reason", pages.refusal}, {"fallbacks", pages.fallbacks}});
}

} // namespace

struct AppState::BootRace {
    bool finished = false;
    bool timedOut = false;
    AsyncGate gate;
};

// --- start-up entry ---

QCoro::Task<void> AppState::_bootInitStore()
{
    auto race = std::make_shared<BootRace>();
    Timer limit(&m_core->clock());
    limit.start(kStoreBootLimitMs, [race] {
        race->timedOut = true;
        race->gate.open();
    });
    m_core->spawn(_initStoreSignalling(race));
    co_await race->gate.wait();
    limit.stop();

    if (race->finished) {
        m_core->log(QStringLiteral("lifecycle"), QStringLiteral("boot_store_ok"));
        _publishDataReady();
        const MessageStore& store = *m_messageStore;
        if (store.path()) {
            Json data{{"p", shortPath(*store.path())}, {"existed", store.existed()}};
            if (store.migrated())
                data["migrated"] = true;
            if (store.wasReset())
                data["reset"] = true;
            if (store.openError())
                data["err"] = *store.openError();
            m_core->log(QStringLiteral("lifecycle"), QStringLiteral("store_path"), data);
        }
    } else {
        m_core->log(QStringLiteral("error"), QStringLiteral("boot_store_timeout"),
            Json{{"err",
                QStringLiteral("the database did not open within %1 s").arg(kStoreBootLimitMs / 1000)}});
    }
    _publishDataReady();
}

QCoro::Task<void> AppState::_initStoreSignalling(std::shared_ptr<BootRace> race)
{
    co_await initStore();
    race->finished = !race->timedOut;
    race->gate.open();
}

void AppState::_publishDataReady()
{
    if (m_dataReady)
        return;
    m_dataReady = true;
    m_core->wakeStoreWaiters(); // sends waiting for the data stop waiting, stored or not
    m_core->log(QStringLiteral("lifecycle"), QStringLiteral("data_ready"),
        Json{{"convos", m_conversations->all().size()}});
    _postAccountWide();
    notifyListeners();
}

// --- opening and loading ---

QCoro::Task<void> AppState::initStore()
{
    // One opening at a time: a later call waits for the running one and then finds the store open.
    while (m_initStoreRunning)
        co_await m_initStoreIdle.wait();
    // An open loadSettings started is not the store's until taken over here.
    if ((m_messageStore->isOpen() && !m_startOpen) || m_core->closing())
        co_return;
    m_initStoreRunning = true;
    m_initStoreIdle.close();
    const quint64 generation = m_core->storeGeneration();
    bool loaded = false;
    bool paged = false;
    try {
        co_await _initStoreOnce(generation, loaded, paged);
    } catch (const std::exception& error) {
        // The store stays as far as it got; the failure is not reported further.
        m_core->log(QStringLiteral("error"), QStringLiteral("store_load_fail"), Json{{"err", error.what()}});
    }
    try {
        if (paged && generation == m_core->storeGeneration())
            co_await _loadPages(generation);
    } catch (const std::exception& error) {
        m_core->log(QStringLiteral("error"), QStringLiteral("store_load_fail"), Json{{"err", error.what()}});
    }
    if (paged)
        m_pages->finish();
    if (loaded && generation == m_core->storeGeneration() && m_messageStore->isOpen())
        _setStoreReady(true);
    if (paged) {
        m_core->wakeStoreWaiters(); // sends that waited for the pages look again
        m_changes->post(ChangeKind::conversations);
        notifyListeners();
    }
    m_initStoreRunning = false;
    m_initStoreIdle.open();
}

QCoro::Task<void> AppState::_initStoreOnce(quint64 generation, bool& loaded, bool& paged)
{
    // The open loadSettings started, when it belongs to this generation.
    std::shared_ptr<MessageStore::StartOpened> opened;
    QString openedWith;
    if (m_startOpen) {
        auto early = std::move(m_startOpen->opening);
        m_startOpen.reset();
        openedWith = std::exchange(m_startOpenPhrase, QString());
        const bool current = m_startOpenGeneration == generation;
        opened = co_await std::move(early);
        if (!current) {
            co_await m_messageStore->discardStartOpen(std::move(opened));
            opened.reset();
        }
    }
    const Text phrase = co_await m_secureStore->readMnemonic();
    auto readingRawKey = m_secureStore->_r(QString::fromLatin1(secure_keys::dbRawKey));
    const Text rawKeyItem = co_await std::move(readingRawKey);
    if (opened && (!phrase || *phrase != openedWith || generation != m_core->storeGeneration())) {
        co_await m_messageStore->discardStartOpen(std::move(opened));
        opened.reset();
    }
    if (!phrase || generation != m_core->storeGeneration())
        co_return;
    if (!opened) {
        // The key, the open and each conversation's newest message in one job of the database thread.
        const QString phraseText = *phrase;
        auto deriving = [phraseText] { return QuorvelIdentity::deriveDbKey(phraseText); };
        auto opening = m_messageStore->startOpen(std::move(deriving), rawKeyItem.value_or(QString()));
        opened = co_await std::move(opening);
    }
    auto finishing = m_messageStore->finishStartOpen(std::move(opened));
    MessageStore::StartRead start = co_await std::move(finishing);
    if (generation != m_core->storeGeneration())
        co_return;
    notePageRoutines(*m_core);
    // The passphrase had to open it: the next start opens with the raw key it derived. Written in
    // the background, so that nothing changes under this start between here and its next check.
    if (std::optional<QString> derivedItem = m_messageStore->takeRawKeyItem())
        _writeSettingLater(QString::fromLatin1(secure_keys::dbRawKey), std::move(derivedItem));

    const bool empty = start.empty;
    m_pages->clear();
    if (empty) {
        co_await m_messageStore->seedAll(m_conversations->all().toList());
    } else {
        // Each conversation's newest message first: the chat list can show, the pages follow.
        m_conversations->replaceAll(std::move(start.summaries));
        QStringList later;
        for (const Conversation& conversation : m_conversations->all()) {
            if (!conversation.historyComplete)
                later.append(conversation.contact.id);
        }
        m_pages->begin(std::move(later));
        m_outbox->reseed(m_conversations->all().toList()); // raised again by each page as it comes
        // Past every stored id, not only those of the newest messages: a clock set back, or rows
        // older by time than the newest ones, must not give an id out again.
        m_outbox->raiseCounters(start.tops.local, start.tops.wire);
        _repairMediaPaths();
        paged = true;
    }
    loaded = true;

    const bool callLogLoaded = co_await m_calls->loadLog(generation);
    if (!callLogLoaded)
        co_return;

    const bool storiesLoaded = co_await m_stories->loadStored(generation);
    if (!storiesLoaded)
        co_return;

    OrderedMap<qint64> timers = co_await m_conversations->readTimers();
    if (generation != m_core->storeGeneration())
        co_return;
    m_conversations->setTimers(std::move(timers));

    m_conversations->startSweep();
    co_await m_conversations->sweepExpired();
    _postAccountWide();
    notifyListeners();
    // What the chat list shows is in: the data is ready, and initStore goes on with the pages.
    if (!empty)
        _publishDataReady();
}

QCoro::Task<void> AppState::_loadPages(quint64 generation)
{
    // Received messages, the outbox and sends wait for the pages (they wait for the store to be
    // ready); any other operation on a conversation brings its page in first (conversationById).
    co_await m_pages->loadAll();
    if (generation != m_core->storeGeneration())
        co_return;
    qsizetype messages = 0;
    for (const Conversation& conversation : m_conversations->all())
        messages += conversation.messages.size();
    m_core->log(QStringLiteral("lifecycle"), QStringLiteral("store_rows"),
        Json{{"convos", m_conversations->all().size()}, {"msgs", messages}});
    co_await _migrateLegacyMedia();
    // Reading the pages went through far more memory than the messages keep; the heap gives the
    // pages it left free back to the system once, rather than hold the start's peak for the session.
    heap::releaseFreePages();
}

bool AppState::loadingPages() const
{
    return m_pages->loading();
}

void AppState::ensureConversationPage(const QString& conversationId)
{
    m_pages->loadNow(conversationId);
}

void AppState::_applyPage(ConversationPage page)
{
    Conversation* conversation = m_conversations->loadedById(page.contactId);
    if (!conversation)
        return;
    // Nothing changed the conversation's messages while it waited: every operation that would have
    // loads the page first, and received messages wait for all pages.
    conversation->messages = std::move(page.messages);
    conversation->historyComplete = page.complete;
    if (m_storageRoot || m_legacyMediaDir) {
        for (Message& message : conversation->messages) {
            if (message.mediaPath && !message.mediaPath->isEmpty())
                message.mediaPath = resolveMedia(*message.mediaPath);
        }
    }
    m_outbox->raiseCounters(*conversation);
    m_changes->conversation(page.contactId, ConversationChange::messages);
}

void AppState::_setStoreReady(bool ready)
{
    m_core->setStoreReady(ready);
    if (ready)
        m_relay->releaseHeldEvents();
}

// --- media paths ---

QString AppState::resolveMediaPath(const QString& path, const Text& storageRoot, const Text& legacyMediaDir)
{
    if (path.isEmpty())
        return path;
    const QStringList segments = path.split(QLatin1Char('/'));
    const qsizetype n = segments.size();
    if (storageRoot && n >= 3 && segments.lastIndexOf(QStringLiteral("quorvel")) == n - 3)
        return *storageRoot + QLatin1Char('/') + segments[n - 2] + QLatin1Char('/') + segments[n - 1];
    if (legacyMediaDir)
        return *legacyMediaDir + QLatin1Char('/') + segments.last();
    return path;
}

QString AppState::resolveMedia(const QString& path) const
{
    return resolveMediaPath(path, m_storageRoot, m_legacyMediaDir);
}

void AppState::_repairMediaPaths()
{
    if (!m_storageRoot && !m_legacyMediaDir)
        return;
    m_conversations->mapMediaPaths([this](const QString& path) { return resolveMedia(path); });
}

QCoro::Task<void> AppState::_migrateLegacyMedia()
{
    if (!m_legacyMediaDir || !m_storage->root() || !QFileInfo(*m_legacyMediaDir).isDir())
        co_return;
    const QString legacy = *m_legacyMediaDir;
    const QString legacyPrefix = legacy + QLatin1Char('/');
    const quint64 generation = m_core->storeGeneration();
    try {
        // What to move, by ids: the list may change while the files are read and written.
        struct Item {
            QString contactId;
            QString messageId;
            QString path;
            Text key;
            bool file;
        };
        QList<Item> items;
        for (const Conversation& conversation : m_conversations->all()) {
            for (const Message& message : conversation.messages) {
                if (message.mediaPath && message.mediaPath->startsWith(legacyPrefix)
                    && QFileInfo::exists(*message.mediaPath))
                    items.append({conversation.contact.id, message.id, *message.mediaPath, message.mediaKey,
                        message.mediaKind == MediaKind::file});
            }
        }

        int moved = 0;
        for (const Item& item : items) {
            try {
                const QString source = item.path;
                const Text givenKey = item.key;
                auto sealing = [source, givenKey]() -> std::optional<SealedMedia> {
                    QFile file(source);
                    if (!file.open(QIODevice::ReadOnly))
                        return std::nullopt;
                    const QByteArray plain = file.readAll();
                    if (givenKey)
                        return SealedMedia{MediaCrypto::sealWithKey(plain, *givenKey), *givenKey};
                    return MediaCrypto::seal(plain);
                };
                const std::optional<SealedMedia> sealed = co_await runInBackground(std::move(sealing));
                if (!sealed || generation != m_core->storeGeneration())
                    continue;
                const QString name = source.section(QLatin1Char('/'), -1) + QStringLiteral(".enc");
                const Text written = co_await m_storage->writeSealedBlob(
                    item.file ? QStringLiteral("files") : QStringLiteral("media"), name, sealed->blob);
                if (!written || generation != m_core->storeGeneration())
                    continue;
                m_conversations->setMediaFile(item.contactId, item.messageId, *written, sealed->keyB64);
                co_await m_messageStore->updateMediaPath(
                    item.contactId, item.messageId, *written, std::nullopt, sealed->keyB64);
                QFile::remove(source);
                ++moved;
            } catch (const std::exception&) {
                // This message's file stays where it was for this run.
            }
        }

        // Profile pictures kept in the legacy folder.
        co_await m_media->sealAvatarsUnder(legacyPrefix);

        // Only what was moved is gone; the folder goes when nothing is left in it.
        QDir().rmdir(legacy);
        if (moved > 0) {
            m_core->log(QStringLiteral("storage"), QStringLiteral("migrate_v7"), Json{{"moved", moved}});
            _postAccountWide();
            notifyListeners();
        }
    } catch (const std::exception&) {
        // Any other failure ends the migration silently.
    }
}
