// What the root's own source files see of the parts AppState builds: every component and store
// header, and the declarations app_state.h keeps out of the screens' sight. Included only by the
// app_state*.cpp files (and app_state_upward.h); a screen includes the component headers it uses.
#pragma once

#include "state/app_state.h"

#include "crypto/quorvel_identity.h"
#include "crypto/quorvel_invite.h"
#include "crypto/ratchet_session.h"
#include "data/message_store.h"
#include "data/quorvel_storage.h"
#include "data/secure_store.h"
#include "models/conversation.h"
#include "models/presence_info.h"
#include "models/theme_mode.h"
#include "net/relay_api.h"
#include "net/relay_channel.h"
#include "net/relay_event.h"
#include "state/account/account.h"
#include "state/account/backups.h"
#include "state/account/preferences.h"
#include "state/call_glue.h"
#include "state/chats/messenger.h"
#include "state/groups/group_book.h"
#include "state/keyed_lock.h"
#include "state/media/media_vault.h"
#include "state/media/story_feed.h"
#include "state/messaging/conversation_book.h"
#include "state/messaging/courier.h"
#include "state/messaging/inbox.h"
#include "state/messaging/message_flow.h"
#include "state/messaging/message_notifier.h"
#include "state/messaging/outbox.h"
#include "state/messaging/own_devices.h"
#include "state/ordered.h"
#include "state/relay_link.h"
#include "state/sessions/flights.h"
#include "state/sessions/peer_directory.h"
#include "state/sessions/session_keeper.h"
#include "state/sessions/trust_center.h"
#include "state/state_core.h"

// The database's open that loadSettings starts early; the next initStore takes it over.
struct AppState::StartOpen {
    QCoro::Task<std::shared_ptr<MessageStore::StartOpened>> opening;
};
