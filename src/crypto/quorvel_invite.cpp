#include "crypto/quorvel_invite.h"

#include "core/build_info.h"

#include <QRegularExpression>
#include <QUrl>

namespace {

constexpr qsizetype kMinBareIdLength = 6;
constexpr qsizetype kMaxBareIdLength = 64;

// Percent-encoding of a URI component: letters, digits and - _ . ! ~ * ' ( )
// stay as they are.
QString encodeComponent(const QString& text)
{
    return QString::fromLatin1(text.toUtf8().toPercentEncoding("!*'()"));
}

// Form decoding of one query value: "+" is a space, then percent-decoding of
// UTF-8.
QString decodeFormValue(QByteArrayView raw)
{
    QByteArray bytes = raw.toByteArray();
    bytes.replace('+', ' ');
    return QString::fromUtf8(QByteArray::fromPercentEncoding(bytes));
}

std::optional<QString> queryValue(const QUrl& url, const QString& key)
{
    std::optional<QString> found;
    const QByteArray query = url.query(QUrl::FullyEncoded).toLatin1();
    for (const QByteArray& pair : query.split('&')) {
        if (pair.isEmpty())
            continue;
        const qsizetype eq = pair.indexOf('=');
        const QString name = decodeFormValue(eq < 0 ? QByteArrayView(pair) : QByteArrayView(pair).first(eq));
        if (name != key)
            continue;
        found = eq < 0 ? QString() : decodeFormValue(QByteArrayView(pair).sliced(eq + 1));
    }
    return found;
}

bool isInviteLink(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String(QuorvelInvite::kScheme))
        return true;
    if (scheme != QLatin1String("https") && scheme != QLatin1String("http"))
        return false;
    const QString path = url.path(QUrl::FullyDecoded);
    return path.endsWith(QLatin1String(QuorvelInvite::kWebPath));
}

} // namespace

QuorvelInvite::QuorvelInvite(QString accountId, std::optional<QString> handle)
    : m_accountId(std::move(accountId))
    , m_handle(handle && !handle->isEmpty() ? std::move(handle) : std::nullopt)
{
}

QString QuorvelInvite::query() const
{
    QString out = QStringLiteral("?a=") + encodeComponent(m_accountId);
    if (m_handle)
        out += QStringLiteral("&h=") + encodeComponent(*m_handle);
    return out;
}

QString QuorvelInvite::toUri() const
{
    return QLatin1String(kScheme) + QStringLiteral("://") + QLatin1String(kAppHost) + query();
}

QString QuorvelInvite::toWebUri() const
{
    return QStringLiteral("https://") + build_info::defaultRelayHost() + QLatin1String(kWebPath) + query();
}

std::optional<QuorvelInvite> QuorvelInvite::tryParse(const QString& text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;

    const QUrl url(trimmed, QUrl::StrictMode);
    if (url.isValid() && isInviteLink(url)) {
        const auto account = queryValue(url, QStringLiteral("a"));
        // The account id of a link is outside input on its way to a URL path: only an id passes.
        if (!account || !isAccountId(account->trimmed()))
            return std::nullopt;
        return QuorvelInvite(account->trimmed(), queryValue(url, QStringLiteral("h")));
    }

    if (isAccountId(trimmed))
        return QuorvelInvite(trimmed);
    return std::nullopt;
}

bool QuorvelInvite::isAccountId(const QString& text)
{
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[0-9a-fA-F]{6,}[0-9a-fA-F-]*")));
    return text.size() >= kMinBareIdLength && text.size() <= kMaxBareIdLength
        && pattern.match(text).hasMatch();
}
