// Starting a one-to-one call from a screen (the conversation header, a row of the call history).
#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

#include <QCoroTask>

#include <functional>

class AppState;

// Places a call to `peer`; when it ends at once because the microphone or camera would not open, the
// user is told why through `snack` (nothing when `context` is gone by then).
QCoro::Task<void> placeDirectCall(QPointer<QWidget> context, AppState* app, QString peer, bool video,
    std::function<void(const QString&)> snack);
