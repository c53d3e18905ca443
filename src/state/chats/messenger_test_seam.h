// What tests and benchmarks reach of messaging without a relay: a text or a typing notice from `account`
// taken in as one opened from the relay is, so that they run the receiving tail alone. For tests only:
// defined in messenger_test_seam.cpp, which is not part of the shipped library; under src/, nothing else
// includes it (the build's tests check).
#pragma once

#include <QCoroTask>
#include <QString>

class Messenger;

struct MessengerTestSeam {
    static QCoro::Task<void> takeInText(Messenger& messenger, QString account, QString wireId, QString body);
    static void takeInTyping(Messenger& messenger, const QString& account, bool on);
};
