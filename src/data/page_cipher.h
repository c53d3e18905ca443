// The database's page encryption. The encrypting library seals every page with AES-256-CBC, a fresh
// IV and an HMAC-SHA1, setting each of them up again for every page; these routines do the same
// arithmetic with the set-up kept in each of the library's cipher contexts, and wiped with it. The
// bytes on disk are exactly the library's own.
#pragma once

namespace page_cipher {

// Puts the routines in place for every connection opened afterwards, once per process. Keeps the
// library's own when its version or layout is not the one they were written against, so a call is
// always safe. Answers whether they are in place.
bool install();

// Switches between these routines and the library's own for the connections keyed afterwards;
// tests use it to write a file one way and read it the other. Only while no other thread keys one.
void useLibraryRoutinesForTesting(bool libraryRoutines);

// The one page operation in both forms, for tests that compare them byte for byte. `encrypt` is 1
// to encrypt and 0 to decrypt, as the library passes it.
struct PageRoutines {
    int (*cipher)(void* context, int encrypt, unsigned char* key, int keySize, unsigned char* iv,
        unsigned char* in, int inSize, unsigned char* out);
    int (*hmac)(void* context, unsigned char* key, int keySize, unsigned char* in, int inSize,
        unsigned char* in2, int in2Size, unsigned char* out);
    int (*random)(void* context, void* buffer, int length);
};
struct RoutinesForTesting {
    PageRoutines library;
    PageRoutines ours;
    // A context for AES-256-CBC of each kind (the library's, ours), kept for the process's life.
    void* libraryContext;
    void* ourContext;
    // How often ours handed a page back to the library's routines.
    unsigned fallbacks;
};
// Only after install() answered true.
RoutinesForTesting routinesForTesting();

} // namespace page_cipher
