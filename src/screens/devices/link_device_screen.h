// Both sides of linking a second device. The new device shows a device-link QR code with its short
// code and polls the relay every 2 s until the other device has delivered the account, then goes home.
// The device that holds the account scans that code, shows the short code it read and sends the
// account only once the user has confirmed that both screens show the same code.
#pragma once

#include "screens/devices/link_models.h"
#include "screens/devices/scan_screen.h"
#include "screens/wording.h"
#include "state/state_changes.h"

#include <QPointer>
#include <QWidget>

#include <QCoroTask>

#include <memory>
#include <optional>

class AppState;
class GlassCard;
class QAbstractButton;
class QBoxLayout;
class QLabel;
class QuorvelQr;
class QStackedWidget;
class Timer;

// The new device's side.
class LinkDeviceScreen : public QWidget {
    Q_OBJECT
public:
    explicit LinkDeviceScreen(AppState& state, QWidget* parent = nullptr);
    ~LinkDeviceScreen() override;

    // The QR text shown, empty until it is known.
    const QString& qrText() const { return _qrText; }
    QuorvelQr* qrView() const { return _qr; }
    const linking::PollTicks& ticks() const { return _ticks; }
    const std::optional<QString>& error() const { return _error; }
    // Puts the code on the clipboard, for a device without a camera to paste.
    void copyCode();

    // One poll of the relay (the 2 s timer's tick).
    void tick();
    void regenerate();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    // From this page width on, the code stands beside the QR rather than below it.
    static constexpr int kCodeBesideWidth = 720;

    QCoro::Task<void> start(bool fresh);
    QCoro::Task<void> poll();
    void refresh();
    void forgetCopiedCode();

    AppState& _state;
    Wording _wording{this};
    StateChanges::Subscription _changes;
    std::unique_ptr<Timer> _timer;
    linking::PollTicks _ticks;
    std::optional<QString> _error;
    QString _qrText;
    QString _copied; // the code this screen put on the clipboard
    bool _linked = false;
    bool _built = false;

    QBoxLayout* _codePair;
    QWidget* _qrBox;
    QuorvelQr* _qr;
    QLabel* _matchCode;
    QWidget* _matchRow;
    QWidget* _waitingRow;
    QLabel* _waitingText;
    QLabel* _lineText;
    QLabel* _status;
    QAbstractButton* _regenerate;
    QAbstractButton* _copy;
};

// The side of the device that holds the account. Its route's result: true once the account was sent,
// a text when linking failed or was refused, nothing when the user left without sending.
class LinkScanScreen : public ScanPage {
    Q_OBJECT
public:
    explicit LinkScanScreen(AppState& state, QWidget* parent = nullptr);

    bool handled() const { return _handled; }
    bool busy() const { return _busy; }
    // The short code read from the scanned code, while the user is asked to compare it.
    std::optional<QString> askedCode() const;
    void confirmMatch();
    void rejectMatch();

protected:
    void onCodes(const QStringList& codes, bool pasted) override;

private:
    QCoro::Task<void> send(QString raw);
    QWidget* scanError(const QString& code);

    AppState& _state;
    bool _handled = false;
    bool _busy = false;
    QString _raw;
    std::optional<QString> _code;
    QWidget* _busyLayer;
    QWidget* _question;
    QLabel* _questionCode;
};
