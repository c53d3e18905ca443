// Backups to the relay and to files, chat archives and transcripts.
#include "state/app_state.h"

QCoro::Task<bool> AppState::backupToRelay()
{
    // Relay backups come with the backup concern; nothing is uploaded until then.
    co_return false;
}
