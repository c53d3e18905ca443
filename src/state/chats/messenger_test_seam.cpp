/*
 * Builds the small payload Messenger expects and hands it to the matching intake method; the text
 * task finishes with storeIncomingText, while typing is a plain call.
 */
#include "state/chats/messenger_test_seam.h"

#include "state/chats/messenger.h"

QCoro::Task<void> MessengerTestSeam::takeInText(
    Messenger& messenger, QString account, QString wireId, QString body)
{
    Messenger::IncomingText text;
    text.mid = std::move(wireId);
    text.body = std::move(body);
    co_await messenger.storeIncomingText(std::move(account), std::move(text));
}

void MessengerTestSeam::takeInTyping(Messenger& messenger, const QString& account, bool on)
{
    messenger.handleTyping(Json{{"from", account}, {"state", on ? "start" : "stop"}});
}
