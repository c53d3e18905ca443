// What the tests of the page routines reach: both forms of the page operation side by side, and a switch
// between them. For tests only: defined in page_cipher_test_seam.cpp, which is not part of the shipped
// library; under src/, nothing else includes it (the build's tests check).
#pragma once

#include "data/page_cipher.h"
#include "data/page_cipher_internal.h"

namespace page_cipher {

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
