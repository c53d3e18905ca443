#include "platform/deep_link_service.h"

DeepLinkService& DeepLinkService::instance()
{
    static DeepLinkService service;
    return service;
}

DeepLinkService::DeepLinkService(QObject* parent)
    : QObject(parent)
{
}

void DeepLinkService::open(const QString& link)
{
    if (_listening)
        Q_EMIT linkOpened(link);
    else
        _pending.append(link);
}

QStringList DeepLinkService::takeInitialLinks()
{
    _listening = true;
    return std::exchange(_pending, {});
}
