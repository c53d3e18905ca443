/*
 * Supplies the building blocks that settings sections and dialogs are put together from: flat
 * buttons, columns, a divider and a complete dialog for editing one text. The small helpers return
 * widgets or layouts that the caller places; showTextDialog combines them, shows the result
 * through showDialog and wires it up. From then on the dialog lives on its route: Save or Enter
 * runs the caller's submit function, and its answer decides whether the dialog closes or shows a
 * refusal.
 */
#include "screens/settings/settings_parts.h"

#include "app/dialog_host.h"
#include "app/state_texts.h"
#include "l10n/l10n.h"
#include "screens/screen_parts.h"
#include "theme/quorvel_theme.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace settingsparts {

QPushButton* textButton(const QString& label, const QString& name, QColor color)
{
    auto* button = new QPushButton(label);
    button->setObjectName(name);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setFont(quorvelFont(14, 700));
    // Starts from the button's own palette so that only the text colour differs. The colour is
    // fixed here and does not follow a later theme change.
    QPalette palette = button->palette();
    palette.setColor(QPalette::ButtonText, color);
    button->setPalette(palette);
    return button;
}

QVBoxLayout* dialogColumn(QWidget* content)
{
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    return column;
}

QHBoxLayout* actionsRow(QVBoxLayout* column)
{
    auto* row = new QHBoxLayout;
    // The stretch comes before any button, so buttons the caller adds afterwards are pushed to the
    // row's trailing end.
    row->addStretch();
    column->addLayout(row);
    return row;
}

DialogActions cancelAndConfirm(
    QVBoxLayout* column, const QWidget* themed, const QString& confirmLabel, const QString& confirmName)
{
    // Colours and language are read from `themed`, since the new buttons have no parent yet to
    // take them from.
    const QuorvelTokens& tokens = QuorvelTokens::of(themed);
    DialogActions actions;
    actions.cancel
        = textButton(L10n::of(themed).t("cancel"), QStringLiteral("cancelButton"), tokens.textSecondary);
    actions.confirm = textButton(confirmLabel, confirmName, tokens.mint);
    QHBoxLayout* row = actionsRow(column);
    row->addWidget(actions.cancel);
    row->addWidget(actions.confirm);
    return actions;
}

// `dialog.field` must be set and must be `dialog.boxed` itself or sit inside it, as the text is
// read from the field while only the box is laid out.
void showTextDialog(QWidget* owner, const TextDialog& dialog)
{
    const L10n l10n = L10n::of(owner);
    auto* content = new QWidget;
    auto* column = dialogColumn(content);
    column->addWidget(new ThemedLabel(dialog.title, quorvelFont(18, 800), Tone::primary));
    if (!dialog.body.isEmpty())
        column->addWidget(new ThemedLabel(dialog.body, quorvelFont(13.5), Tone::secondary));
    auto* box = new EntryBox(dialog.boxed, dialog.boxMargins);
    column->addWidget(box);
    auto* error = new ThemedLabel(QString(), quorvelFont(12.5), Tone::danger);
    error->setObjectName(dialog.errorName);
    // Hidden explicitly, so it does not appear along with its parent; while hidden it takes no
    // room in the column.
    error->hide();
    column->addWidget(error);
    const DialogActions actions
        = cancelAndConfirm(column, owner, l10n.t("dialog_save"), QStringLiteral("saveButton"));
    DialogOptions options;
    options.name = dialog.name;
    DialogRoute* route = showDialog(owner, content, options);
    if (!route)
        return;
    QLineEdit* field = dialog.field;
    field->setFocus(Qt::OtherFocusReason);
    // The route is the context object of every connection here, so they all end with it.
    QObject::connect(actions.cancel, &QAbstractButton::clicked, route, [route] { route->close(); });
    QPointer<DialogRoute> guard(route);
    QPointer<QWidget> self(owner);
    const bool errorBorder = dialog.errorBorder;
    // Runs long after this function has returned, so it copies what it needs out of `dialog`,
    // which is only a reference. The guarded pointers turn null when the route or the owner is
    // destroyed, and the submit is then dropped.
    const auto submit = [self, guard, field, box, error, errorBorder, accept = dialog.submit] {
        if (!guard || !self)
            return;
        // A returned text keeps the dialog open with the input untouched, ready to be corrected;
        // no value means accepted, and the dialog closes.
        if (const std::optional<QString> refusal = accept(field->text())) {
            error->setPlainText(statetexts::shown(L10n::of(self), *refusal));
            error->show();
            if (errorBorder)
                box->setErrorBorder(true);
            return;
        }
        guard->close();
    };
    QObject::connect(actions.confirm, &QAbstractButton::clicked, route, submit);
    QObject::connect(field, &QLineEdit::returnPressed, route, submit);
    // textEdited fires for the user's typing but not for setText, so only a real edit clears the
    // refusal.
    QObject::connect(field, &QLineEdit::textEdited, route, [error, box, errorBorder] {
        error->hide();
        if (errorBorder)
            box->setErrorBorder(false);
    });
}

QWidget* insetDivider()
{
    class Divider : public QWidget {
    public:
        Divider() { setFixedHeight(1); }

    protected:
        void paintEvent(QPaintEvent*) override
        {
            QPainter p(this);
            // Inset by 16 on both sides: in a row 300 wide the line runs from 16 to 284. The
            // colour is looked up on each paint, so it follows the theme.
            p.fillRect(rect().adjusted(16, 0, -16, 0), QuorvelTokens::of(this).hairline);
        }
    };
    return new Divider;
}

QVBoxLayout* cardColumn(QWidget* inner)
{
    auto* column = new QVBoxLayout(inner);
    column->setContentsMargins(0, 0, 0, 0);
    // No spacing, so rows and dividers touch and the gaps come from the rows themselves.
    column->setSpacing(0);
    return column;
}

} // namespace settingsparts
