#include "data/message_store.h"

#include "data/message_store_parts.h"
#include "data/sql_database.h"

#include <algorithm>

using namespace storeparts;

// --- whole store ---

QCoro::Task<void> MessageStore::seedAll(QList<Conversation> conversations)
{
    return onDbVoid([conversations](SqlDatabase& db) {
        SqlBulkCache bulk(db);
        SqlTransaction transaction(db);
        SqlStatement contact(db, kInsertContact);
        // Each message goes in as a plain insert, and only when a row with its key is already there is
        // that row deleted and the insert repeated: the effect of INSERT OR REPLACE. Inside a
        // transaction a REPLACE keeps a statement journal so that it can undo itself alone, and the
        // cipher encrypts every page it puts there (several per row, most of the cost of a large
        // seed); a delete before every insert costs a lookup per row. A failed plain insert undoes
        // only itself, and the transaction still undoes everything on a failure.
        SqlStatement remove(db, kDeleteMessage);
        SqlStatement message(db, kInsertMessagePlain.constData());
        for (const Conversation& conversation : conversations) {
            const QString& contactId = conversation.contact.id;
            const qint64 sortTs
                = conversation.messages.isEmpty() ? 0 : millis(conversation.messages.last().time);
            contact.reset();
            contact.bindAll(_contactRow(conversation.contact, conversation.unread, sortTs));
            contact.run();
            for (const Message& m : conversation.messages) {
                message.reset();
                bindMessage(message, contactId, m);
                try {
                    message.run();
                    continue;
                } catch (const DbError& error) {
                    if (error.code() != kPrimaryKeyConflict && error.code() != kUniqueConflict)
                        throw;
                }
                remove.reset();
                remove.bindText(1, contactId).bindText(2, m.id);
                remove.run();
                message.reset();
                bindMessage(message, contactId, m);
                message.run();
            }
        }
        transaction.commit();
    });
}

QCoro::Task<void> MessageStore::restoreBackup(
    QList<Contact> contacts, QList<QPair<QString, QList<Message>>> messagesByContact)
{
    return onDbVoid([contacts, messagesByContact](SqlDatabase& db) {
        SqlBulkCache bulk(db);
        SqlTransaction transaction(db);
        SqlStatement contactInsert(db, kInsertContactIgnore);
        for (const Contact& contact : contacts) {
            qint64 sortTs = 0;
            bool any = false;
            for (const auto& entry : messagesByContact) {
                if (entry.first != contact.id)
                    continue;
                for (const Message& m : entry.second) {
                    sortTs = any ? std::max(sortTs, millis(m.time)) : millis(m.time);
                    any = true;
                }
            }
            contactInsert.reset();
            contactInsert.bindAll(_contactRow(contact, 0, sortTs));
            contactInsert.run();
        }
        SqlStatement messageInsert(db, kInsertMessageIgnore.constData());
        for (const auto& entry : messagesByContact) {
            for (const Message& m : entry.second) {
                messageInsert.reset();
                bindMessage(messageInsert, entry.first, m);
                messageInsert.run();
            }
        }
        transaction.commit();
    });
}

QCoro::Task<void> MessageStore::clearAll()
{
    return onDbVoid([](SqlDatabase& db) {
        db.run("DELETE FROM messages");
        db.run("DELETE FROM contacts");
        db.run("DELETE FROM sessions");
        db.run("DELETE FROM decrypt_failures");
        db.run("DELETE FROM groups");
        db.run("DELETE FROM group_members");
    });
}
