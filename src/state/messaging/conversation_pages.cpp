/*
 * Loads conversation pages in batches while blocking reads can overtake them. begin() fills
 * m_order, which gives the sequence, and m_waiting, which answers whether a page is still due.
 * Blocking and awaited reads both end in take(), which applies the pages still due and drops the
 * asked ids from both. begin() and clear() raise m_run, which tells a suspended loadAll() that its
 * run is over.
 */
#include "state/messaging/conversation_pages.h"

#include <exception>

ConversationPages::ConversationPages(MessageStore& store, Apply apply)
    : m_store(store)
    , m_apply(std::move(apply))
{
}

void ConversationPages::begin(QStringList contactIds)
{
    ++m_run;
    m_busy = true;
    // Filled before the move below empties contactIds.
    m_waiting = QSet<QString>(contactIds.cbegin(), contactIds.cend());
    m_order = std::move(contactIds);
}

void ConversationPages::clear()
{
    ++m_run;
    m_busy = false;
    m_waiting.clear();
    m_order.clear();
}

void ConversationPages::loadNow(const QString& contactId)
{
    if (!m_waiting.contains(contactId))
        return;
    const QStringList asked{contactId};
    QList<ConversationPage> pages;
    try {
        pages = m_store.loadPagesNow(asked);
    } catch (const std::exception&) {
        // Left as it is: see above.
    }
    take(std::move(pages), asked);
}

void ConversationPages::loadAllNow()
{
    if (m_order.isEmpty())
        return;
    const QStringList asked = m_order;
    QList<ConversationPage> pages;
    try {
        pages = m_store.loadPagesNow(asked);
    } catch (const std::exception&) {
    }
    take(std::move(pages), asked);
}

QCoro::Task<void> ConversationPages::loadAll()
{
    const quint64 run = m_run;
    while (run == m_run && !m_order.isEmpty()) {
        const QStringList batch = m_order.mid(0, kBatch);
        QList<ConversationPage> pages;
        try {
            pages = co_await m_store.loadPages(batch);
        } catch (const std::exception&) {
        }
        // Pages read for an earlier run are dropped, since their conversations may have been
        // replaced.
        if (run != m_run)
            break;
        take(std::move(pages), batch);
    }
}

void ConversationPages::take(QList<ConversationPage> pages, const QStringList& asked)
{
    for (ConversationPage& page : pages) {
        // Loaded at once meanwhile, or gone: the page read here is not newer than what is in memory.
        if (!m_waiting.remove(page.contactId))
            continue;
        m_order.removeOne(page.contactId);
        m_apply(std::move(page));
    }
    // What could not be read (the store closed, or failed) waits no longer.
    for (const QString& id : asked) {
        // Without this, a batch that fails to load would stay at the front of m_order and
        // loadAll() would ask for it again without end.
        if (m_waiting.remove(id))
            m_order.removeOne(id);
    }
}
