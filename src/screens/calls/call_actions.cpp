#include "screens/calls/call_actions.h"

#include "calls/call_engine.h"
#include "calls/call_failure.h"
#include "core/json.h"
#include "diag/event_log.h"
#include "state/app_state.h"
#include "state/call_glue.h"

QCoro::Task<void> placeDirectCall(QPointer<QWidget> context, AppState* app, QString peer, bool video,
    std::function<void(const QString&)> snack)
{
    CallEngine& engine = app->calls().engine();
    auto starting = engine.startCall(peer, video);
    co_await std::move(starting);
    if (!context || engine.endReason != CallEndReason::failed)
        co_return;
    // The engine logged which device would not open just before the failure of this start (the
    // newest error lines): the user reads the same.
    const QList<DiagEvent> events = app->eventLog().events();
    int errors = 0;
    for (qsizetype i = events.size() - 1; i >= 0 && errors < 2; --i) {
        const DiagEvent& event = events[i];
        if (event.cat != QLatin1String("error"))
            continue;
        ++errors;
        if (event.action == QLatin1String(kMediaFailAction) && event.data) {
            snack(callMediaFailureText(
                json::isTrue(*event.data, "video"), json::optString(*event.data, "err").value_or(QString())));
            co_return;
        }
    }
}
