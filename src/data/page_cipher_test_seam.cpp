/*
 * Puts both forms of the page routines side by side for tests and switches the registered table.
 */
#include "data/page_cipher_test_seam.h"
#include "data/page_cipher_internal.h"

namespace page_cipher {

void TestSeam::useLibraryRoutines(bool libraryRoutines)
{
    // Before a successful install() the library's copied table may be empty.
    if (!install())
        return;
    std::lock_guard lock(internal::g_registerMutex);
    internal::registerRoutines(libraryRoutines);
}

TestSeam::Routines TestSeam::routines()
{
    return {internal::libraryPageRoutines(),
        {internal::fastCipher, internal::fastHmac, internal::pooledRandom}, internal::g_testContexts.library,
        internal::g_testContexts.ours, internal::g_fallbacks.load()};
}

} // namespace page_cipher
