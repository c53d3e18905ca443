// Lets avatar views open sealed profile pictures: they read through the sealed-file store, with the
// key the store keeps for each picture.
#pragma once

class QuorvelStorage;

// Installs the process-wide reader of sealed avatars over `storage` (which must outlive the views).
void installSealedAvatarReader(QuorvelStorage& storage);
