// What the tests of the page routines reach: both forms of the page operation side by side, and a
// switch between them. For tests only: under src/, only page_cipher.cpp includes it (the build's
// tests check).
#pragma once

#include "data/page_cipher.h"

namespace page_cipher {

// The one page operation in both forms, for tests that compare them byte for byte. `encrypt` is 1
// to encrypt and 0 to decrypt, as the library passes it.
struct PageRoutines {
    int (*cipher)(void* context, int encrypt, unsigned char* key, int keySize, unsigned char* iv,
        unsigned char* in, int inSize, unsigned char* out);
    int (*hmac)(void* context, unsigned char* key, int keySize, unsigned char* in, int inSize,
        unsigned char* in2, int in2Size, unsigned char* out);
    int (*random)(void* context, void* buffer, int length);
};

struct TestSeam {
    struct Routines {
        PageRoutines library;
        PageRoutines ours;
        // A context for AES-256-CBC of each kind (the library's, ours), kept for the process's life.
        void* libraryContext;
        void* ourContext;
        // How often ours handed a page back to the library's routines.
        unsigned fallbacks;
    };
    // Only after install() answered true.
    static Routines routines();

    // Switches between these routines and the library's own for the connections keyed afterwards;
    // tests use it to write a file one way and read it the other. Only while no other thread keys one.
    static void useLibraryRoutines(bool libraryRoutines);
};

} // namespace page_cipher
