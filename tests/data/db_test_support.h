// Helpers for the message database tests: hand-written fixtures loaded through the raw library API
// (never through the store under test), and raw looks into a keyed database file.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <vector>

namespace dbtest {

// Two different database keys of the form the identity derives (64 lower-case hex characters).
inline const QString kKey
    = QStringLiteral("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
inline const QString kOtherKey
    = QStringLiteral("ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100");

QString fixtureSql(const QString& name);
// Creates `path` keyed with `key` and runs `sql` in it.
void buildDatabase(const QString& path, const QString& key, const QString& sql);
// Runs statements on an existing keyed file.
void execRaw(const QString& path, const QString& key, const QString& sql);
// First column of every row of a query.
QStringList queryColumn(const QString& path, const QString& key, const QString& sql, int column = 0);
int userVersion(const QString& path, const QString& key);
QStringList columnsOf(const QString& path, const QString& key, const QString& table);
QByteArray fileHead(const QString& path, int bytes);
// Builds a keyed database in write-ahead-log mode at `scratch`, runs `sql` without letting the log be
// folded back, and copies the file and its log, as they are while a connection holds them, to
// `database` and `log`: the rows of `sql` are in the copied log only.
void copyWithUnfoldedLog(const QString& scratch, const QString& key, const QString& sql,
    const QString& database, const QString& log);
// Overwrites bytes of the page `page` (1-based) of a file with page size `pageSize`.
void damagePage(const QString& path, qint64 page, int pageSize = 1024);
// The mode bits of a file (0777 part).
int modeOf(const QString& path);

} // namespace dbtest
