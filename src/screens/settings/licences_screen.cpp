/*
 * Turns the compiled-in licence table into a list of strings once, and shows it as a list of
 * libraries above a read-only text box. Rows are added in table order, so a row number is also the
 * index of its text, and sorting or filtering the list would break that link.
 */
#include "screens/settings/licences_screen.h"

#include "screens/screen_parts.h"
#include "theme/quorvel_theme.h"

#include <QFontDatabase>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QVBoxLayout>

namespace {

struct LicenceBytes {
    const char* name;
    const char* package;
    const unsigned char* text;
    // The length is stored because the text is read by size, not up to a terminating zero.
    int size;
};

#include "licences_data.inc"

} // namespace

namespace licences {

const QList<Licence>& linked()
{
    // Built on the first call and kept until the program ends, so callers may hold the returned
    // reference.
    static const QList<Licence> all = [] {
        QList<Licence> list;
        for (const LicenceBytes& entry : kLicences) {
            list.append({QString::fromUtf8(entry.name), QString::fromLatin1(entry.package),
                QString::fromUtf8(reinterpret_cast<const char*>(entry.text), entry.size)});
        }
        return list;
    }();
    return all;
}

} // namespace licences

LicencesScreen::LicencesScreen(QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("LicencesScreen"));
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(16, 8, 16, 16);
    column->setSpacing(12);
    column->addWidget(ThemedLabel::keyed("licences_intro", quorvelFont(13), Tone::secondary));

    _libraries = new QListWidget;
    _libraries->setObjectName(QStringLiteral("libraries"));
    for (const licences::Licence& licence : licences::linked()) {
        auto* item = new QListWidgetItem(licence.name + QStringLiteral("  \u00b7  ") + licence.package);
        // Library and package names are the same in every language and run left to right.
        item->setData(Qt::UserRole, licence.package);
        _libraries->addItem(item);
    }
    // Caps the list so that the text box, which has the stretch, gets the remaining height.
    _libraries->setMaximumHeight(220);
    column->addWidget(_libraries);

    _text = new QPlainTextEdit;
    _text->setObjectName(QStringLiteral("licenceText"));
    _text->setReadOnly(true);
    _text->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    _text->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    // The licence texts are English documents: they read left to right in every language.
    _text->setLayoutDirection(Qt::LeftToRight);
    column->addWidget(_text, 1);

    connect(_libraries, &QListWidget::currentRowChanged, this, [this](int row) { show(row); });
    // Must follow the connect: moving the current row from -1 to 0 emits the signal that loads the
    // first text.
    _libraries->setCurrentRow(0);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new TopBarPage("licences_title", body));
}

void LicencesScreen::show(int row)
{
    const auto& all = licences::linked();
    // Qt reports row -1 when nothing is current; that, like any row outside the table, clears the
    // box.
    _text->setPlainText(row >= 0 && row < all.size() ? all[row].text : QString());
}
