#include "data/secure_store.h"

#include "data/secret_service_backend.h"

namespace {

QString flagText(bool on)
{
    return on ? QStringLiteral("1") : QStringLiteral("0");
}

} // namespace

SecureStore::SecureStore(std::unique_ptr<SecureStoreBackend> backend)
    : m_backend(backend ? std::move(backend) : std::make_unique<SecretServiceBackend>())
{
}

SecureStore::~SecureStore() = default;

QCoro::Task<void> SecureStore::_w(QString key, QString value)
{
    co_await m_backend->write(key, value);
    if (m_cache)
        m_cache->insert(key, value);
    else
        m_pending.insert(key, value);
}

QCoro::Task<SecureStore::Text> SecureStore::_r(QString key)
{
    if (m_cache) {
        const auto it = m_cache->constFind(key);
        co_return it == m_cache->cend() ? Text() : Text(*it);
    }
    if (const auto it = m_pending.constFind(key); it != m_pending.cend())
        co_return *it;
    co_return co_await m_backend->read(key);
}

QCoro::Task<void> SecureStore::_d(QString key)
{
    co_await m_backend->remove(key);
    if (m_cache)
        m_cache->remove(key);
    else
        m_pending.insert(key, std::nullopt);
}

QCoro::Task<void> SecureStore::primeCache()
{
    if (m_cache)
        co_return;
    QMap<QString, QString> all;
    try {
        all = co_await m_backend->readAll();
    } catch (...) {
        co_return; // stays unprimed; reads keep going to the keychain
    }
    if (m_cache)
        co_return; // primed by a clear() that finished meanwhile
    for (auto it = m_pending.cbegin(); it != m_pending.cend(); ++it) {
        if (it.value())
            all.insert(it.key(), *it.value());
        else
            all.remove(it.key());
    }
    m_pending.clear();
    m_cache = std::move(all);
}

QCoro::Task<void> SecureStore::clear()
{
    co_await m_backend->removeAll();
    m_cache = QMap<QString, QString>();
    m_pending.clear();
}

QCoro::Task<void> SecureStore::writeFlag(const char* key, bool on)
{
    co_await _w(QString::fromLatin1(key), flagText(on));
}

QCoro::Task<SecureStore::Text> SecureStore::read(const char* key)
{
    co_return co_await _r(QString::fromLatin1(key));
}

QCoro::Task<bool> SecureStore::readStrict(const char* key)
{
    const Text value = co_await read(key);
    co_return value&&* value == QLatin1String("1");
}

// --- accessors with their own shape ---

QCoro::Task<void> SecureStore::saveAccount(QString accountId, QString token)
{
    co_await _w(QString::fromLatin1(secure_keys::accountId), accountId);
    co_await _w(QString::fromLatin1(secure_keys::token), token);
}

QCoro::Task<void> SecureStore::clearAccount()
{
    co_await _d(QString::fromLatin1(secure_keys::accountId));
    co_await _d(QString::fromLatin1(secure_keys::token));
}

QCoro::Task<SecureStore::Text> SecureStore::readAccountId()
{
    co_return co_await read(secure_keys::accountId);
}

QCoro::Task<SecureStore::Text> SecureStore::readToken()
{
    co_return co_await read(secure_keys::token);
}

QCoro::Task<void> SecureStore::clearLinkSession()
{
    co_await _d(QString::fromLatin1(secure_keys::linkSession));
}

// --- one key, one encoding ---

QCoro::Task<void> SecureStore::saveIdentity(QString phrase)
{
    co_await _w(QString::fromLatin1(secure_keys::mnemonic), phrase);
}

QCoro::Task<SecureStore::Text> SecureStore::readMnemonic()
{
    co_return co_await read(secure_keys::mnemonic);
}

QCoro::Task<void> SecureStore::saveHandle(QString handle)
{
    co_await _w(QString::fromLatin1(secure_keys::handle), handle);
}

QCoro::Task<void> SecureStore::saveDeviceSeed(QString seed)
{
    co_await _w(QString::fromLatin1(secure_keys::deviceSeed), seed);
}

QCoro::Task<SecureStore::Text> SecureStore::readDeviceSeed()
{
    co_return co_await read(secure_keys::deviceSeed);
}

QCoro::Task<void> SecureStore::saveLinkSession(QString session)
{
    co_await _w(QString::fromLatin1(secure_keys::linkSession), session);
}

QCoro::Task<SecureStore::Text> SecureStore::readLinkSession()
{
    co_return co_await read(secure_keys::linkSession);
}

QCoro::Task<void> SecureStore::saveRelayUrl(QString url)
{
    co_await _w(QString::fromLatin1(secure_keys::relayUrl), url);
}

QCoro::Task<void> SecureStore::saveFrontends(QString json)
{
    co_await _w(QString::fromLatin1(secure_keys::frontends), json);
}

QCoro::Task<void> SecureStore::saveMuted(QString json)
{
    co_await _w(QString::fromLatin1(secure_keys::muted), json);
}

QCoro::Task<void> SecureStore::saveRenamedContacts(QString json)
{
    co_await _w(QString::fromLatin1(secure_keys::renamedContacts), json);
}

QCoro::Task<void> SecureStore::saveDisappearing(QString json)
{
    co_await _w(QString::fromLatin1(secure_keys::disappearing), json);
}

QCoro::Task<SecureStore::Text> SecureStore::readDisappearing()
{
    co_return co_await read(secure_keys::disappearing);
}

QCoro::Task<void> SecureStore::saveGroupAvatars(QString json)
{
    co_await _w(QString::fromLatin1(secure_keys::groupAvatars), json);
}

QCoro::Task<void> SecureStore::saveConnected(bool on)
{
    co_await writeFlag(secure_keys::connected, on);
}

QCoro::Task<void> SecureStore::saveLinkedDevice()
{
    co_await writeFlag(secure_keys::isLinked, true);
}

QCoro::Task<bool> SecureStore::readLinkedDevice()
{
    co_return co_await readStrict(secure_keys::isLinked);
}
