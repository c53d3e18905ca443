// The terms screen: six short rows of what the user agrees to, and the button that records the
// acceptance. The first screen of a first run; also pushed again from the settings.
#pragma once

#include <QWidget>

class Account;
class GradientButton;
struct TermRecord;

class EulaScreen : public QWidget {
    Q_OBJECT
public:
    static constexpr const char* kAgreeLabel = "Agree & Continue";

    explicit EulaScreen(Account& account, QWidget* parent = nullptr);

    GradientButton* agreeButton() const { return _agree; }

protected:
    void showEvent(QShowEvent* event) override;
    // Enter agrees, as "Agree & Continue" does.
    void keyPressEvent(QKeyEvent* event) override;

private:
    Account& _account;
    GradientButton* _agree;
};

// One term: its icon in a small orb beside the title and the body.
class TermRow : public QWidget {
    Q_OBJECT
public:
    explicit TermRow(const TermRecord& record, QWidget* parent = nullptr);
};
