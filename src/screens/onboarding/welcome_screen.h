// The welcome screen: the product's promise and the three ways into an account — create a new
// identity, link this device to another one, or restore from a recovery phrase.
#pragma once

#include <QAbstractButton>
#include <QStringList>
#include <QWidget>

class AppState;
class GradientButton;
class ThemedLabel;

class WelcomeScreen : public QWidget {
    Q_OBJECT
public:
    static constexpr const char* kLinkLabel = "Link to my other device";

    explicit WelcomeScreen(AppState& state, QWidget* parent = nullptr);

    GradientButton* createButton() const { return _create; }
    QAbstractButton* linkButton() const { return _link; }
    QAbstractButton* restoreButton() const { return _restore; }

    void openIdentity();
    void openLinkDevice();
    void openRestore();

protected:
    void changeEvent(QEvent* event) override;

private:
    void retranslate();

    AppState& _state;
    GradientButton* _create;
    QAbstractButton* _link;
    QAbstractButton* _restore;
};

// The line of the three pillar words, scaled down as a whole when it does not fit.
class PillarLine : public QWidget {
    Q_OBJECT
public:
    explicit PillarLine(QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return {0, sizeHint().height()}; }
    // The scale the line is drawn at in the current width (1 when it fits).
    double scale() const;
    // The three words in the view's language.
    QStringList words() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void retranslate();
    double naturalWidth() const;
};
