// The open-source licences page: every library the program links, with its licence text as the
// system's package ships it (the table is generated at build time from the Debian copyright files).
#pragma once

#include <QList>
#include <QString>
#include <QWidget>

class QListWidget;
class QPlainTextEdit;

namespace licences {

struct Licence {
    QString name; // the library as a user knows it
    QString package; // the Debian package whose copyright file is the text
    QString text;
};

// The linked libraries in the order the page lists them.
const QList<Licence>& linked();

} // namespace licences

class LicencesScreen : public QWidget {
    Q_OBJECT
public:
    explicit LicencesScreen(QWidget* parent = nullptr);

    QListWidget* libraries() const { return _libraries; }
    QPlainTextEdit* text() const { return _text; }

private:
    void show(int row);

    QListWidget* _libraries;
    QPlainTextEdit* _text;
};
