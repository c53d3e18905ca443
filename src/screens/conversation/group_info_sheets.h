// The group side of a chat row: the group actions sheet, leaving, and the group info sheet with its
// members and the admin tools (photo, rename, description, member actions, adding members, ending
// the group). Rights are checked again by the state's group operations; the sheets only hide what
// the user may not do.
#pragma once

#include "screens/chats/home_models.h"
#include "state/state_changes.h"

#include <QPointer>
#include <QWidget>

class AppState;
class QVBoxLayout;
class SheetRoute;

namespace groupsheets {

void showGroupActions(QWidget* context, AppState& state, const QString& contactId);
// Null when the conversation has no group.
SheetRoute* showGroupInfo(QWidget* context, AppState& state, const QString& contactId);

} // namespace groupsheets

// The content of the group info sheet, rebuilt from the (changed) group after every action.
class GroupInfoSheet : public QWidget {
    Q_OBJECT
public:
    GroupInfoSheet(AppState& state, QString contactId, QPointer<QWidget> row);
    ~GroupInfoSheet() override;

    void rebuild();
    const groupinfo::InfoView& view() const { return _view; }
    // The member rows, in the group's order (for tests).
    QList<QWidget*> memberRows() const { return _memberRows; }

    void leave();
    void endGroup();
    void showMemberActions(const QString& member);
    void showAddMembers();
    void editDescription();
    void rename();

protected:
    void changeEvent(QEvent* event) override;

private:
    const Group* group() const;

    AppState& _state;
    QString _contactId;
    QPointer<QWidget> _row;
    StateChanges::Subscription _changes;
    QVBoxLayout* _column = nullptr;
    QWidget* _body = nullptr;
    groupinfo::InfoView _view;
    QString _language; // of the texts built last
    QList<QWidget*> _memberRows;
};
