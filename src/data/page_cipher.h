// The database's page encryption. The encrypting library seals every page with AES-256-CBC, a fresh
// IV and an HMAC-SHA1, setting each of them up again for every page; these routines do the same
// arithmetic with the set-up kept in each of the library's cipher contexts, and wiped with it. The
// bytes on disk are exactly the library's own.
//
// The bargain, and what it rests on:
// - Private surface relied on. The library exports, but declares in no installed header,
//   `sqlcipher_register_provider`, `sqlcipher_openssl_setup`, `sqlcipher_activate` and
//   `sqlcipher_malloc`, and the layout of its table of twenty routines as release 3.4.1 fills it.
//   At every start install() checks the release, that the set-up fills exactly those twenty slots, the
//   provider's name and AES-256-CBC's sizes, and that both forms give the same bytes for sealed pages
//   and HMACs; on any difference the library's own routines stay. Per call, a page that is not
//   AES-256-CBC with a 32-byte key over whole blocks, or an HMAC key longer than SHA-1's block, goes
//   to the library's routine, and so does a page whose OpenSSL call failed (counted, see Status).
// - Process-wide effect. The table replaces the library's for every keyed connection opened
//   afterwards in this process, by any code, and is never released (one activation is held for the
//   process's life).
// - Gain. A page read (its HMAC and its decryption, one key; bench/page_cipher_bench) takes 3.1-3.4 us
//   of CPU here against the library's 4.4-5.7 us: about 1.5 times as fast, on every page read from
//   disk (December 2026, six runs on a machine under load). Whole operations in
//   bench/message_store_bench (opening and loading every conversation's first page) vary more from
//   run to run under load than that gain.
//   Each IV also costs no process-id check and no call to the system's source.
// - Memory. The key copies and the HMAC's two key states live in memory from libsodium's allocator
//   (locked, guard pages, wiped when freed). The AES key schedules live inside OpenSSL's cipher
//   contexts, on OpenSSL's ordinary heap: they are not locked (nor are the library's own, which
//   it sets up on that heap for every page); each is replaced when its key changes, wiped when freed.
// - Retire this file when the library moves past 3.4.1 (the version check then turns it off, which
//   the log and the diagnostics screen show: delete it rather than port it), when the library keeps
//   its set-up per context itself, or when a page read no longer saves a fifth of its time.
#pragma once

#include <string>

namespace page_cipher {

// Puts the routines in place for every connection opened afterwards, once per process. Keeps the
// library's own when its version or layout is not the one they were written against, so a call is
// always safe. Answers whether they are in place.
bool install();

// Whether the routines are in place (install() runs first), and what came of them.
struct Status {
    bool installed = false;
    // Why the library's own stayed: "version <found>", "layout", "cipher", "contexts" or "answers".
    std::string refusal;
    // Pages handed back to the library's routines since the start: each safe, only slower.
    unsigned fallbacks = 0;
};
Status status();

} // namespace page_cipher
