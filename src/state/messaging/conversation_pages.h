// The conversations' newest pages that start-up leaves for after the data is ready. The chat list
// needs only each conversation's newest message, its unread count and its sort time, so the start
// reads those first; each conversation's page then loads in the background, a few conversations per
// database job, the one asked for first, and at once for an operation that cannot wait for it.
#pragma once

#include "data/message_store.h"

#include <QCoroTask>
#include <QSet>
#include <QStringList>

#include <functional>

class ConversationPages {
public:
    // How many conversations one background job reads: small enough that a page asked for at once
    // waits little behind it.
    static constexpr int kBatch = 8;

    // `apply` puts a page into its conversation; it is called only for a conversation still waiting
    // for it, once.
    using Apply = std::function<void(ConversationPage page)>;
    ConversationPages(MessageStore& store, Apply apply);
    ConversationPages(const ConversationPages&) = delete;
    ConversationPages& operator=(const ConversationPages&) = delete;

    // The conversations whose pages are to load, in this order; replaces what was waiting.
    void begin(QStringList contactIds);
    // Nothing waits any more (the conversations are gone or replaced).
    void clear();
    bool waiting(const QString& contactId) const { return m_waiting.contains(contactId); }
    // From begin() until finish(): the pages and what the start does with them once they are in.
    bool loading() const { return m_busy || !m_waiting.isEmpty(); }
    void finish() { m_busy = false; }
    // Reads the conversation's page now, blocking until it is in; nothing when it is not waiting. A
    // page that cannot be read leaves the conversation as it is (its older messages page in on
    // demand from the newest one).
    void loadNow(const QString& contactId);
    // Reads every waiting page now, blocking until they are in.
    void loadAllNow();
    // Loads every waiting page; completes when none waits, or when begin() or clear() started over.
    QCoro::Task<void> loadAll();

private:
    void take(QList<ConversationPage> pages, const QStringList& asked);

    MessageStore& m_store;
    Apply m_apply;
    QStringList m_order;
    QSet<QString> m_waiting;
    quint64 m_run = 0;
    bool m_busy = false;
};
