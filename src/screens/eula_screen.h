// The terms screen: six short rows of what the user agrees to, and the button that records the
// acceptance. The first screen of a first run; also pushed again from the settings.
#pragma once

#include <QList>
#include <QWidget>

class AppState;
class GradientButton;
class GradientText;
class TermRow;
class ThemedLabel;
struct TermRecord;

class EulaScreen : public QWidget {
    Q_OBJECT
public:
    // The English label; the button reads it in the window's language.
    static constexpr const char* kAgreeLabel = "Agree & Continue";

    explicit EulaScreen(AppState& state, QWidget* parent = nullptr);

    GradientButton* agreeButton() const { return _agree; }

protected:
    void showEvent(QShowEvent* event) override;
    // The texts follow the window's language: the screen is built before it joins the window.
    void changeEvent(QEvent* event) override;
    // Enter agrees, as "Agree & Continue" does.
    void keyPressEvent(QKeyEvent* event) override;

private:
    void retranslate();

    AppState& _state;
    GradientText* _title;
    GradientButton* _agree;
    QList<TermRow*> _rows;
};

// One term: its icon in a small orb beside the title and the body.
class TermRow : public QWidget {
    Q_OBJECT
public:
    explicit TermRow(const TermRecord& record, QWidget* parent = nullptr);
    void setTexts(const TermRecord& record);

private:
    ThemedLabel* _title;
    ThemedLabel* _body;
};
