// The conversation's message list as a model: its loaded messages, oldest first, and whether the peer
// types (shown below the rows, not as one: see message_list.h). It follows the conversation's typed
// changes row by row (rows inserted, changed or removed for just the messages a change names) and
// resets only when the loaded messages changed wholesale.
#pragma once

#include "models/conversation.h"
#include "state/state_changes.h"

#include <QAbstractListModel>
#include <QStringList>

class ConversationBook;

class MessageListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role { IdRole = Qt::UserRole + 1 };

    MessageListModel(ConversationBook& conversations, QString conversationId, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

    // Follows the application state: older pages come in as rows inserted at the top, new messages
    // as rows appended; anything else resets the model. Every row is reported changed.
    void refresh();
    // Follows one change of this conversation: rows inserted, updated or removed for the messages it
    // names, the typing for a typing change, every row for a change of its details. Falls back to
    // refresh() when the loaded messages changed wholesale or the rows do not line up.
    void apply(const ConversationChange& change);
    // Every row reported changed, none moved: what all bubbles show of names or settings changed.
    void refreshRows();
    // How often the model was reset (rows thrown away and read anew), for tests.
    int resets() const { return _resets; }

    const Conversation* conversation() const;
    // The message of a row; null for a row out of date.
    const Message* messageAt(int row) const;
    // Whether the peer types, as last followed.
    bool typing() const { return _typing; }
    // The message id a row stands for, even while the row is out of date.
    const QString& idAt(int row) const
    {
        static const QString none;
        return row >= 0 && row < _ids.size() ? _ids[row] : none;
    }

Q_SIGNALS:
    // Rows appended at the newest end after the first fill (what the entry animation runs on).
    void newestAdded(const QStringList& ids);
    // The peer started or stopped typing.
    void typingChanged(bool typing);

private:
    // The typed path of apply(); false when the rows no longer line up with the messages.
    bool applyTyped(const Conversation& conversation, const ConversationChange& change);
    void syncTyping(bool typing);

    ConversationBook& _conversations;
    QString _id;
    QStringList _ids;
    bool _typing = false;
    int _resets = 0;
};
