// Media messages, profile pictures and their sealed files.
#include "state/app_state.h"

#include "state/settings_codec.h"

QCoro::Task<void> AppState::_maybeSendAvatar(QString peer)
{
    // Offering the profile picture to a peer comes with the media concern.
    Q_UNUSED(peer);
    co_return;
}

QCoro::Task<void> AppState::_resyncProfileOnConnect()
{
    // Sending the profile picture to peers needs the sessions; it comes with the media concern.
    co_return;
}

QCoro::Task<AppState::Text> AppState::_sealProfileImage(QString name, QByteArray bytes)
{
    const std::optional<SealedFile> sealed
        = co_await m_storage->sealAndWrite(name + QStringLiteral(".enc"), bytes);
    if (!sealed)
        co_return std::nullopt;
    m_storage->avatarKeys.insert(sealed->path.section(QLatin1Char('/'), -1), sealed->keyB64);
    co_await _persistAvatarKeys();
    co_return sealed->path;
}

QCoro::Task<void> AppState::_persistAvatarKeys()
{
    OrderedMap<QString> keys;
    for (auto it = m_storage->avatarKeys.cbegin(); it != m_storage->avatarKeys.cend(); ++it)
        keys.insert(it.key(), it.value());
    co_await _writeSetting(QString::fromLatin1(secure_keys::avatarKeys), settings::stringMapText(keys));
}
