// The "New group" page: a name, the contacts to add (at least one, at most 31, so 32 members with
// the user) and the create button. A created group replaces this page with its conversation; a
// refused one leaves the page as it was and shows the reason.
#pragma once

#include "l10n/l10n.h"
#include "state/state_changes.h"

#include <QAbstractButton>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <optional>

class AppState;
class GradientButton;
class QLabel;
class QLineEdit;
class QVBoxLayout;
class ThemedLabel;

namespace newgroup {

constexpr int kMaxMembers = 32;
constexpr int kMaxPicks = kMaxMembers - 1;

// No further contact can be picked: the picks and the user make 32.
bool full(int picks);
// The button's state: a name that is not blank and at least one pick.
bool canCreate(const QString& name, int picks);
QString countLine(int picks, bool anyEligible, const L10n& l10n = L10n());
// Adds an account id at the end, or removes it when it is picked.
void toggle(QStringList& picks, const QString& account);
// Rows that are not picked stop taking taps once the group is full; picked ones can always be undone.
bool rowEnabled(bool full, bool picked);
QString createError(const std::optional<QString>& groupError, const L10n& l10n = L10n());

} // namespace newgroup

// One contact of the picker: avatar, name and the round check.
class GroupPickRow : public QAbstractButton {
    Q_OBJECT
public:
    GroupPickRow(QString account, QString initials, std::optional<QString> photo, QString label,
        QWidget* parent = nullptr);

    const QString& account() const { return _account; }
    bool picked() const { return _picked; }
    void setPicked(bool picked);
    // Dimmed rows are drawn at .45 and take no taps.
    void setDimmed(bool dimmed);
    bool dimmed() const { return _dimmed; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void alignName();

    class RowVeil* _veil = nullptr;
    class PickCheck* _check = nullptr;
    QLabel* _name = nullptr;
    QString _account;
    bool _picked = false;
    bool _dimmed = false;
};

class CreateGroupScreen : public QWidget {
    Q_OBJECT
public:
    explicit CreateGroupScreen(AppState& state, QWidget* parent = nullptr);
    ~CreateGroupScreen() override;

    QLineEdit* nameField() const { return _name; }
    GradientButton* createButton() const { return _create; }
    ThemedLabel* countLabel() const { return _count; }
    const QStringList& picks() const { return _picks; }
    QList<GroupPickRow*> rows() const;

    void toggle(const QString& account);
    void create();

protected:
    void changeEvent(QEvent* event) override;

private:
    void refresh();
    void rebuildPicker();
    void alignTexts();
    void retranslate();

    AppState& _state;
    StateChanges::Subscription _changes;
    ThemedLabel* _title = nullptr;
    QLineEdit* _name = nullptr;
    ThemedLabel* _count = nullptr;
    QWidget* _scroll;
    QWidget* _picker;
    QVBoxLayout* _pickerColumn;
    QWidget* _empty;
    GradientButton* _create = nullptr;
    QStringList _picks;
    QStringList _listed; // the account ids the picker shows, in order
};
