// SHA-1's low-level calls keep the HMAC's two key states from one page to the next.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "data/page_cipher.h"
#include "data/page_cipher_internal.h"

#include "core/random.h"

#include <sqlcipher/sqlite3.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <sodium.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

namespace {

// The library's table of cryptographic routines as this version lays it out (twenty slots, filled by
// its OpenSSL set-up in this order). The table is exported but not in the installed header; install()
// checks the version and the layout before it trusts a slot.
struct LibraryRoutines {
    int (*activate)(void* context);
    int (*deactivate)(void* context);
    const char* (*providerName)(void* context);
    int (*addRandom)(void* context, void* buffer, int length);
    int (*random)(void* context, void* buffer, int length);
    int (*hmac)(void* context, unsigned char* key, int keySize, unsigned char* in, int inSize,
        unsigned char* in2, int in2Size, unsigned char* out);
    int (*kdf)(void* context, const unsigned char* passphrase, int passphraseSize, unsigned char* salt,
        int saltSize, int rounds, int keySize, unsigned char* key);
    int (*cipher)(void* context, int encrypt, unsigned char* key, int keySize, unsigned char* iv,
        unsigned char* in, int inSize, unsigned char* out);
    int (*setCipher)(void* context, const char* name);
    const char* (*cipherName)(void* context);
    int (*keySize)(void* context);
    int (*ivSize)(void* context);
    int (*blockSize)(void* context);
    int (*hmacSize)(void* context);
    int (*copyContext)(void* target, void* source);
    int (*compareContexts)(void* first, void* second);
    int (*initContext)(void** context);
    int (*freeContext)(void** context);
    int (*fipsStatus)(void* context);
    const char* (*providerVersion)(void* context);
};
constexpr int kLibrarySlots = 20;
static_assert(sizeof(LibraryRoutines) == kLibrarySlots * sizeof(void*));

// The version whose table is laid out as above.
constexpr const char* kWrittenForVersion = "3.4.1";

constexpr int kKeyBytes = 32;
constexpr int kBlockBytes = 16;
constexpr int kHmacBytes = 20;
constexpr int kShaBlockBytes = 64;
// IVs and salts are drawn from a pool of this many bytes in each context: one call to the system's
// source for 256 pages instead of one (with a process-id check) per page.
constexpr size_t kRandomPoolBytes = 4096;

} // namespace

extern "C" {
int sqlcipher_register_provider(LibraryRoutines* routines);
int sqlcipher_openssl_setup(LibraryRoutines* routines);
void sqlcipher_activate();
void* sqlcipher_malloc(int size);
}

namespace page_cipher {

std::mutex internal::g_registerMutex;
std::atomic<unsigned> internal::g_fallbacks{0};
internal::TestContexts internal::g_testContexts;

using internal::fastCipher;
using internal::fastHmac;
using internal::g_fallbacks;
using internal::g_registerMutex;
using internal::g_testContexts;
using internal::pooledRandom;
using internal::registerRoutines;
using internal::TestContexts;

namespace {

// The library's own routines, copied once they passed the checks.
LibraryRoutines g_library{};
EVP_CIPHER* g_aes256Cbc = nullptr;
// Why install() kept the library's own routines; empty once ours are in place.
std::string g_refusal;

// What each of the library's cipher contexts carries with ours: its own context, which every routine
// but the page ones works on, and the page routines' set-up for its key. A connection's contexts are
// used by one thread at a time, and go (wiped) when the library frees them, keys and all. Each lives
// in locked memory of its own (see make()), so the key copies and HMAC states never reach swap.
struct PageContext {
    void* library = nullptr;
    bool aes256Cbc = false;
    // [0] decrypts, [1] encrypts, each keyed with the last key it saw.
    EVP_CIPHER_CTX* ciphers[2] = {nullptr, nullptr};
    unsigned char keys[2][kKeyBytes] = {};
    bool keyed[2] = {false, false};
    unsigned char hmacKey[kShaBlockBytes] = {};
    int hmacKeySize = -1;
    SHA_CTX hmacInner{};
    SHA_CTX hmacOuter{};
    // The context's own: two contexts never hand out the same IV.
    rnd::Pool pool{kRandomPoolBytes};

    // Drops everything derived from a key, as after the context's key changed hands.
    void forgetKeys()
    {
        for (EVP_CIPHER_CTX* cipher : ciphers)
            EVP_CIPHER_CTX_reset(cipher);
        OPENSSL_cleanse(keys, sizeof keys);
        keyed[0] = keyed[1] = false;
        OPENSSL_cleanse(hmacKey, sizeof hmacKey);
        OPENSSL_cleanse(&hmacInner, sizeof hmacInner);
        OPENSSL_cleanse(&hmacOuter, sizeof hmacOuter);
        hmacKeySize = -1;
    }

    ~PageContext()
    {
        forgetKeys();
        for (EVP_CIPHER_CTX* cipher : ciphers)
            EVP_CIPHER_CTX_free(cipher);
    }

    // In memory from libsodium's allocator: locked, between guard pages, wiped when freed. None when
    // that memory is not to be had.
    static PageContext* make()
    {
        // The allocator places a block against the guard page after it, so its start is aligned as
        // far as its size is.
        constexpr size_t kBytes = (sizeof(PageContext) + 15) / 16 * 16;
        static_assert(alignof(PageContext) <= 16);
        void* memory = sodium_malloc(kBytes);
        if (memory == nullptr)
            return nullptr;
        try {
            return new (memory) PageContext;
        } catch (...) {
            sodium_free(memory);
            return nullptr;
        }
    }
    static void destroy(PageContext* page)
    {
        page->~PageContext();
        sodium_free(page);
    }
};

void* inner(void* context)
{
    return context != nullptr ? static_cast<PageContext*>(context)->library : nullptr;
}

void noteCipher(PageContext& page)
{
    const char* name = g_library.cipherName(page.library);
    page.aes256Cbc = name != nullptr && OPENSSL_strcasecmp(name, "aes-256-cbc") == 0;
}

// ---- the context's life, passed on to the library's own

int initContext(void** context)
{
    PageContext* page = PageContext::make();
    if (page == nullptr)
        return SQLITE_NOMEM;
    const int rc = g_library.initContext(&page->library);
    if (rc != SQLITE_OK) {
        PageContext::destroy(page);
        return rc;
    }
    *context = page;
    return SQLITE_OK;
}

int freeContext(void** context)
{
    auto* page = static_cast<PageContext*>(*context);
    if (page == nullptr)
        return SQLITE_OK;
    const int rc = g_library.freeContext(&page->library);
    PageContext::destroy(page);
    *context = nullptr;
    return rc;
}

int copyContext(void* target, void* source)
{
    auto* to = static_cast<PageContext*>(target);
    const auto* from = static_cast<const PageContext*>(source);
    const int rc = g_library.copyContext(to->library, from->library);
    // The key set-up is not copied (the library copies the keys and passes them with each page), nor
    // the random pool: two contexts must never hand out the same IV.
    to->forgetKeys();
    to->aes256Cbc = from->aes256Cbc;
    return rc;
}

int compareContexts(void* first, void* second)
{
    return g_library.compareContexts(inner(first), inner(second));
}

int setCipher(void* context, const char* name)
{
    auto* page = static_cast<PageContext*>(context);
    const int rc = g_library.setCipher(page->library, name);
    page->forgetKeys();
    // A name the library does not know leaves the context's cipher as it was.
    if (rc == SQLITE_OK)
        noteCipher(*page);
    return rc;
}

// ---- the rest of the library's, on its own context

const char* providerName(void* context)
{
    return g_library.providerName(inner(context));
}
int addRandom(void* context, void* buffer, int length)
{
    return g_library.addRandom(inner(context), buffer, length);
}
int kdf(void* context, const unsigned char* passphrase, int passphraseSize, unsigned char* salt, int saltSize,
    int rounds, int keySize, unsigned char* key)
{
    return g_library.kdf(inner(context), passphrase, passphraseSize, salt, saltSize, rounds, keySize, key);
}
const char* cipherName(void* context)
{
    return g_library.cipherName(inner(context));
}
int keySize(void* context)
{
    return g_library.keySize(inner(context));
}
int ivSize(void* context)
{
    return g_library.ivSize(inner(context));
}
int blockSize(void* context)
{
    return g_library.blockSize(inner(context));
}
int hmacSize(void* context)
{
    return g_library.hmacSize(inner(context));
}
int fipsStatus(void* context)
{
    return g_library.fipsStatus(inner(context));
}
const char* providerVersion(void* context)
{
    return g_library.providerVersion(inner(context));
}

} // namespace

// ---- the page routines

int internal::fastCipher(void* context, int encrypt, unsigned char* key, int keySize, unsigned char* iv,
    unsigned char* in, int inSize, unsigned char* out)
{
    auto* page = static_cast<PageContext*>(context);
    if (!page->aes256Cbc || (encrypt != 0 && encrypt != 1) || keySize != kKeyBytes || inSize <= 0
        || inSize % kBlockBytes != 0)
        return g_library.cipher(page->library, encrypt, key, keySize, iv, in, inSize, out);

    EVP_CIPHER_CTX*& cipher = page->ciphers[encrypt];
    if (cipher == nullptr)
        cipher = EVP_CIPHER_CTX_new();
    bool ok = cipher != nullptr;
    if (ok && page->keyed[encrypt] && CRYPTO_memcmp(page->keys[encrypt], key, kKeyBytes) == 0) {
        // Same key as the last page: only the IV changes, the key schedule stays.
        ok = EVP_CipherInit_ex2(cipher, nullptr, nullptr, iv, encrypt, nullptr) == 1;
    } else if (ok) {
        ok = EVP_CipherInit_ex2(cipher, g_aes256Cbc, key, iv, encrypt, nullptr) == 1
            && EVP_CIPHER_CTX_set_padding(cipher, 0) == 1;
        if (ok)
            std::memcpy(page->keys[encrypt], key, kKeyBytes);
        page->keyed[encrypt] = ok;
    }
    int written = 0;
    if (ok && EVP_CipherUpdate(cipher, out, &written, in, inSize) == 1 && written == inSize)
        return SQLITE_OK;
    page->keyed[encrypt] = false;
    g_fallbacks.fetch_add(1, std::memory_order_relaxed);
    return g_library.cipher(page->library, encrypt, key, keySize, iv, in, inSize, out);
}

namespace {

void prepareHmacKey(PageContext& page, const unsigned char* key, int keySize)
{
    unsigned char block[kShaBlockBytes];
    std::memset(block, 0x36, sizeof block);
    for (int i = 0; i < keySize; ++i)
        block[i] ^= key[i];
    SHA1_Init(&page.hmacInner);
    SHA1_Update(&page.hmacInner, block, sizeof block);
    for (unsigned char& byte : block)
        byte ^= 0x36 ^ 0x5c;
    SHA1_Init(&page.hmacOuter);
    SHA1_Update(&page.hmacOuter, block, sizeof block);
    OPENSSL_cleanse(block, sizeof block);
    std::memcpy(page.hmacKey, key, size_t(keySize));
    page.hmacKeySize = keySize;
}

} // namespace

int internal::fastHmac(void* context, unsigned char* key, int keySize, unsigned char* in, int inSize,
    unsigned char* in2, int in2Size, unsigned char* out)
{
    auto* page = static_cast<PageContext*>(context);
    // A key longer than SHA-1's block would be hashed first; the library never uses one.
    if (keySize < 0 || keySize > kShaBlockBytes || inSize < 0 || in2Size < 0)
        return g_library.hmac(page->library, key, keySize, in, inSize, in2, in2Size, out);

    if (page->hmacKeySize != keySize || CRYPTO_memcmp(page->hmacKey, key, size_t(keySize)) != 0)
        prepareHmacKey(*page, key, keySize);
    SHA_CTX hash = page->hmacInner;
    unsigned char innerDigest[kHmacBytes];
    SHA1_Update(&hash, in, size_t(inSize));
    SHA1_Update(&hash, in2, size_t(in2Size));
    SHA1_Final(innerDigest, &hash);
    hash = page->hmacOuter;
    SHA1_Update(&hash, innerDigest, sizeof innerDigest);
    SHA1_Final(out, &hash);
    OPENSSL_cleanse(&hash, sizeof hash);
    OPENSSL_cleanse(innerDigest, sizeof innerDigest);
    return SQLITE_OK;
}

int internal::pooledRandom(void* context, void* buffer, int length)
{
    auto* page = static_cast<PageContext*>(context);
    if (length <= 0)
        return SQLITE_OK;
    if (page == nullptr)
        rnd::fill(static_cast<unsigned char*>(buffer), size_t(length));
    else
        page->pool.take(static_cast<unsigned char*>(buffer), size_t(length));
    return SQLITE_OK;
}

PageRoutines internal::libraryPageRoutines()
{
    return {g_library.cipher, g_library.hmac, g_library.random};
}

namespace {

const LibraryRoutines& ours()
{
    static const LibraryRoutines table = [] {
        LibraryRoutines routines = g_library; // activation is the library's alone
        routines.providerName = providerName;
        routines.addRandom = addRandom;
        routines.random = pooledRandom;
        routines.hmac = fastHmac;
        routines.kdf = kdf;
        routines.cipher = fastCipher;
        routines.setCipher = setCipher;
        routines.cipherName = cipherName;
        routines.keySize = keySize;
        routines.ivSize = ivSize;
        routines.blockSize = blockSize;
        routines.hmacSize = hmacSize;
        routines.copyContext = copyContext;
        routines.compareContexts = compareContexts;
        routines.initContext = initContext;
        routines.freeContext = freeContext;
        routines.fipsStatus = fipsStatus;
        routines.providerVersion = providerVersion;
        return routines;
    }();
    return table;
}

std::string libraryVersion()
{
    std::string version;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA cipher_version", -1, &statement, nullptr) == SQLITE_OK
            && sqlite3_step(statement) == SQLITE_ROW) {
            if (const unsigned char* text = sqlite3_column_text(statement, 0))
                version = reinterpret_cast<const char*>(text);
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return version;
}

// The library's set-up fills exactly the twenty slots above, none empty, and touches nothing after.
bool layoutMatches()
{
    constexpr int kProbeSlots = 2 * kLibrarySlots;
    void* probe[kProbeSlots];
    const auto marker = reinterpret_cast<void*>(uintptr_t(0x5a5a5a5a5a5a5a5aULL));
    for (void*& slot : probe)
        slot = marker;
    sqlcipher_openssl_setup(reinterpret_cast<LibraryRoutines*>(probe));
    for (int i = 0; i < kProbeSlots; ++i) {
        const bool ok = i < kLibrarySlots ? probe[i] != marker && probe[i] != nullptr : probe[i] == marker;
        if (!ok)
            return false;
    }
    std::memcpy(&g_library, probe, sizeof g_library);
    return true;
}

// Contexts made each way, for AES-256-CBC: the library's answers the sizes this file assumes.
bool makeContexts(TestContexts& contexts)
{
    if (g_library.initContext(&contexts.library) != SQLITE_OK || contexts.library == nullptr
        || g_library.setCipher(contexts.library, "aes-256-cbc") != SQLITE_OK)
        return false;
    const char* provider = g_library.providerName(contexts.library);
    const char* cipher = g_library.cipherName(contexts.library);
    if (provider == nullptr || std::strcmp(provider, "openssl") != 0 || cipher == nullptr
        || OPENSSL_strcasecmp(cipher, "aes-256-cbc") != 0 || g_library.keySize(contexts.library) != kKeyBytes
        || g_library.ivSize(contexts.library) != kBlockBytes
        || g_library.blockSize(contexts.library) != kBlockBytes
        || g_library.hmacSize(contexts.library) != kHmacBytes)
        return false;
    return ours().initContext(&contexts.ours) == SQLITE_OK
        && ours().setCipher(contexts.ours, "aes-256-cbc") == SQLITE_OK
        && static_cast<PageContext*>(contexts.ours)->aes256Cbc;
}

// Both forms give the same bytes for pages sealed and opened with two keys, each twice in a row.
bool routinesAgree(const TestContexts& contexts)
{
    unsigned char keys[2][kKeyBytes];
    unsigned char iv[kBlockBytes];
    unsigned char page[976];
    for (int i = 0; i < kKeyBytes; ++i) {
        keys[0][i] = static_cast<unsigned char>(i);
        keys[1][i] = static_cast<unsigned char>(0xa0 + i);
    }
    for (size_t i = 0; i < sizeof page; ++i)
        page[i] = static_cast<unsigned char>(i * 7);
    unsigned char number[4] = {0, 0, 0, 2};
    for (int round = 0; round < 4; ++round) {
        unsigned char* key = keys[round / 2];
        for (int i = 0; i < kBlockBytes; ++i)
            iv[i] = static_cast<unsigned char>(0xf0 - i - round);
        for (int encrypt = 1; encrypt >= 0; --encrypt) {
            unsigned char theirs[sizeof page];
            unsigned char mine[sizeof page];
            g_library.cipher(contexts.library, encrypt, key, kKeyBytes, iv, page, sizeof page, theirs);
            if (fastCipher(contexts.ours, encrypt, key, kKeyBytes, iv, page, sizeof page, mine) != SQLITE_OK
                || std::memcmp(theirs, mine, sizeof page) != 0)
                return false;
        }
        unsigned char theirs[kHmacBytes];
        unsigned char mine[kHmacBytes];
        g_library.hmac(contexts.library, key, kKeyBytes, page, sizeof page, number, sizeof number, theirs);
        if (fastHmac(contexts.ours, key, kKeyBytes, page, sizeof page, number, sizeof number, mine)
                != SQLITE_OK
            || std::memcmp(theirs, mine, sizeof mine) != 0)
            return false;
    }
    return g_fallbacks.load() == 0;
}

} // namespace

void internal::registerRoutines(bool libraryRoutines)
{
    // The library frees the table it replaces with its own allocator.
    auto* table = static_cast<LibraryRoutines*>(sqlcipher_malloc(int(sizeof(LibraryRoutines))));
    if (table == nullptr)
        return;
    *table = libraryRoutines ? g_library : ours();
    sqlcipher_register_provider(table);
}

namespace {

// Answers why the library's own routines stay, or nothing once ours are in place.
std::string tryInstall()
{
    if (const std::string version = libraryVersion(); version != kWrittenForVersion)
        return "version " + version;
    if (!layoutMatches())
        return "layout";
    // The contexts' locked memory comes from libsodium's allocator, which needs it set up.
    g_aes256Cbc = sodium_init() >= 0 ? EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr) : nullptr;
    if (g_aes256Cbc == nullptr)
        return "cipher";
    TestContexts contexts;
    const bool made = makeContexts(contexts);
    const bool agree = made && routinesAgree(contexts);
    if (!agree) {
        if (contexts.ours != nullptr)
            freeContext(&contexts.ours);
        if (contexts.library != nullptr)
            g_library.freeContext(&contexts.library);
        return made ? "answers" : "contexts";
    }
    g_testContexts = contexts;
    // The library frees its table when its last keyed connection closes and then sets up its own
    // again; one activation of ours, never released, keeps the table in place for the process.
    sqlcipher_activate();
    std::lock_guard lock(g_registerMutex);
    registerRoutines(false);
    return {};
}

} // namespace

bool install()
{
    static const bool installed = [] {
        g_refusal = tryInstall();
        return g_refusal.empty();
    }();
    return installed;
}

Status status()
{
    const bool installed = install();
    return {installed, g_refusal, g_fallbacks.load(std::memory_order_relaxed)};
}

} // namespace page_cipher
