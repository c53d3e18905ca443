#include "app/sealed_avatars.h"

#include "data/quorvel_storage.h"
#include "widgets/avatar.h"

namespace {

QCoro::Task<QByteArray> readAvatar(QuorvelStorage* storage, QString path)
{
    auto reading = storage->readSealed(path, storage->avatarKeyFor(path));
    const std::optional<QByteArray> plain = co_await std::move(reading);
    co_return plain.value_or(QByteArray());
}

} // namespace

void installSealedAvatarReader(QuorvelStorage& storage)
{
    AvatarPhoto::setSealedReader(
        [storage = &storage](const QString& path) { return readAvatar(storage, path); });
}
