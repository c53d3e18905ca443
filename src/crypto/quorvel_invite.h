// Contact invitations: an account id and an optional handle, written as an app
// link or a web link, and read back from whatever a user pastes, scans or opens
// (either link, or a bare account id).
#pragma once

#include <QString>

#include <optional>

class QuorvelInvite {
public:
    static constexpr char kScheme[] = "quorvel";
    static constexpr char kAppHost[] = "add";
    static constexpr char kWebPath[] = "/i";

    QuorvelInvite(QString accountId, std::optional<QString> handle = std::nullopt);

    const QString& accountId() const { return m_accountId; }
    // Never the empty text.
    const std::optional<QString>& handle() const { return m_handle; }

    QString toUri() const;
    // On the host of the built-in default relay URL, whatever relay is in use.
    QString toWebUri() const;
    static std::optional<QuorvelInvite> tryParse(const QString& text);
    // The forms an account id takes: at least six hexadecimal digits, then hexadecimal digits and
    // hyphens (the relay's UUIDs among them), 6 to 64 characters. Nothing else can reach a URL
    // path as an account id.
    static bool isAccountId(const QString& text);

    bool operator==(const QuorvelInvite& other) const = default;

private:
    QString query() const;

    QString m_accountId;
    std::optional<QString> m_handle;
};
