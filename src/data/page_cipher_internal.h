// What the page routines' test seam reaches of page_cipher.cpp: the page operation in both forms, the
// contexts install() compared them in, and the switch between the tables. Only page_cipher.cpp and
// its test seam include this.
#pragma once

#include <atomic>
#include <mutex>

namespace page_cipher {

// The one page operation in one form. `encrypt` is 1 to encrypt and 0 to decrypt, as the library
// passes it.
struct PageRoutines {
    int (*cipher)(void* context, int encrypt, unsigned char* key, int keySize, unsigned char* iv,
        unsigned char* in, int inSize, unsigned char* out);
    int (*hmac)(void* context, unsigned char* key, int keySize, unsigned char* in, int inSize,
        unsigned char* in2, int in2Size, unsigned char* out);
    int (*random)(void* context, void* buffer, int length);
};

namespace internal {

// Ours, working on the library's cipher contexts wrapped as install() makes them.
int fastCipher(void* context, int encrypt, unsigned char* key, int keySize, unsigned char* iv,
    unsigned char* in, int inSize, unsigned char* out);
int fastHmac(void* context, unsigned char* key, int keySize, unsigned char* in, int inSize,
    unsigned char* in2, int in2Size, unsigned char* out);
int pooledRandom(void* context, void* buffer, int length);
// The library's own, as install() copied them (empty before).
PageRoutines libraryPageRoutines();

// A context for AES-256-CBC of each kind, made when install() compared the two forms and kept for
// the process's life.
struct TestContexts {
    void* library = nullptr;
    void* ours = nullptr;
};
extern TestContexts g_testContexts;

// Pages ours handed back to the library's routines.
extern std::atomic<unsigned> g_fallbacks;

// Puts the library's table or ours in place for the connections keyed afterwards; under
// g_registerMutex.
extern std::mutex g_registerMutex;
void registerRoutines(bool libraryRoutines);

} // namespace internal

} // namespace page_cipher
