// The in-call overlay: the full-window layer of the one 1:1 call. It shows who is calling or being
// called, the call's progress, the remote video filling the layer and the mirrored local tile, and
// one control per engine operation (accept and decline while it rings). It owns no call state: every
// change of the application state, and once a second while the call is active, it reads the engine
// again.
#pragma once

#include "screens/calls/call_models.h"
#include "state/state_changes.h"

#include <QAbstractButton>
#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>

class AppState;
class CallStage;
class Clock;
class GradientText;
class InitialsAvatar;
class QHBoxLayout;
class SecureBadge;
class ThemedLabel;
class Timer;
class VideoSurface;

// One round control: a filled circle (60 px, 74 px when big) with its label below. A plain one has a
// thin border and no glow; the others glow in their fill colour.
class RoundAction : public QAbstractButton {
    Q_OBJECT
public:
    struct Look {
        QColor fill;
        int glyph = 0; // a CallGlyph
        QColor iconColor = Qt::white;
        QString label;
        bool big = false;
        bool plain = false;
        bool operator==(const Look&) const = default;
    };
    explicit RoundAction(const Look& look, QWidget* parent = nullptr);
    void setLook(const Look& look);
    const Look& look() const { return _look; }
    QSize sizeHint() const override;
    double diameter() const { return _look.big ? 74 : 60; }

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& position) const override;

private:
    Look _look;
};

class CallOverlay : public QWidget {
    Q_OBJECT
public:
    // `clock` drives the animation and the one-second refresh (the process clock when none).
    explicit CallOverlay(AppState& state, Clock* clock = nullptr, QWidget* parent = nullptr);
    ~CallOverlay() override;

    // What the overlay shows now (for tests and the gallery).
    bool showsCall() const { return _shown; }
    QString nameText() const { return _nameText; }
    QString statusText() const { return _status.text; }
    bool animated() const { return _status.animated; }
    bool identityHiddenShown() const;
    bool stageShown() const;
    bool anonymousAvatar() const { return _anonymous; }
    bool videoRequestCardShown() const;
    bool requestSentShown() const;
    QList<callui::Control> controls() const { return _controls; }
    RoundAction* control(callui::Control control) const;
    QAbstractButton* videoRequestButton(bool accept) const;
    VideoSurface* remoteSurface() const { return _remote; }
    VideoSurface* localSurface() const { return _local; }
    double animationValue() const { return _v; }
    // Whether the dots stand still (reduced motion).
    bool dotsStill() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void refresh();
    void layoutLayers();
    void retranslate();
    void rebuildControls(const QList<std::pair<callui::Control, RoundAction::Look>>& looks);
    void run(callui::Control control);
    void tickAnimation();
    void syncAnimation(bool animating);
    bool reducedMotion() const;

    AppState& _app;
    Clock* _clock;
    StateChanges::Subscription _changes;
    std::unique_ptr<Timer> _second;
    std::unique_ptr<Timer> _frame;
    qint64 _animStartMs = 0;
    double _v = 0;

    bool _shown = false;
    QString _nameText;
    callui::PhaseStatus _status;
    bool _anonymous = true;
    QList<callui::Control> _controls;

    VideoSurface* _remote;
    QWidget* _column;
    SecureBadge* _badge = nullptr;
    CallStage* _stage;
    QWidget* _name;
    QWidget* _statusLine;
    QWidget* _hidden;
    QWidget* _card;
    QAbstractButton* _cardNo = nullptr;
    QAbstractButton* _cardYes = nullptr;
    GradientText* _sent = nullptr;
    ThemedLabel* _videoNotice;
    QWidget* _controlRow;
    QHBoxLayout* _controlLayout;
    QList<QPointer<RoundAction>> _buttons;
    VideoSurface* _local;
    QString _avatarKey;
};
