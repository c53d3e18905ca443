// What tests reach of the receiving queue: its workers held, so that a backlog builds up as it does when
// messages arrive faster than they are handled. For tests only: defined in inbox_test_seam.cpp, which is not
// part of the shipped library; under src/, nothing else includes it (the build's tests check).
#pragma once

class Inbox;

struct InboxTestSeam {
    // While held, the workers take nothing from the queue.
    static void holdWorkers(Inbox& inbox, bool held);
};
