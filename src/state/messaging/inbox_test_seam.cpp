/*
 * Sets the inbox's hold flag, then calls its startWorkers either way.
 */
#include "state/messaging/inbox_test_seam.h"

#include "state/messaging/inbox.h"

void InboxTestSeam::holdWorkers(Inbox& inbox, bool held)
{
    inbox.m_workersHeld = held;
    inbox.startWorkers();
}
