// What the settings screen's files share: its colours, the columns and dialog pieces its sections are
// built from, and a sheet's row of choices.
#pragma once

#include "theme/quorvel_theme.h"
#include "widgets/icons.h"

#include <QAbstractButton>
#include <QColor>
#include <QMargins>
#include <QPainter>

#include <functional>
#include <optional>

class QHBoxLayout;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace settingsparts {

constexpr QRgb kDanger = 0xFFF04455;
constexpr QRgb kBlue = 0xFF1976F3;
constexpr QRgb kAmber = 0xFFF5A623;

// A flat text button in one colour (dialog actions, "Test").
QPushButton* textButton(const QString& label, const QString& name, QColor color);
QVBoxLayout* dialogColumn(QWidget* content);
QHBoxLayout* actionsRow(QVBoxLayout* column);
// A dialog's foot: "Cancel" (cancelButton), then its own action in mint.
struct DialogActions {
    QPushButton* cancel = nullptr;
    QPushButton* confirm = nullptr;
};
DialogActions cancelAndConfirm(
    QVBoxLayout* column, const QWidget* themed, const QString& confirmLabel, const QString& confirmName);

// A dialog that edits one text (the handle, the relay URL): the title, a line under it when `body` is
// not empty, the field in its box (`boxed`: the field, or a row holding it), a hidden error line, then
// Cancel and Save. Save and Enter hand the field's text to `submit`, which answers the refusal (a
// state's text) to show under the field, or none, and the dialog closes; editing hides the refusal.
struct TextDialog {
    QString name;
    QString title;
    QString body;
    QLineEdit* field = nullptr;
    QWidget* boxed = nullptr;
    QMargins boxMargins;
    QString errorName;
    // The box shows a refusal with its border too.
    bool errorBorder = false;
    std::function<std::optional<QString>(const QString& text)> submit;
};
void showTextDialog(QWidget* owner, const TextDialog& dialog);
// The small divider between rows of one card.
QWidget* insetDivider();
// The column inside a surface card.
QVBoxLayout* cardColumn(QWidget* inner);

// A row of a sheet: a label, bold with a blue check when selected.
class SheetChoice : public QAbstractButton {
public:
    SheetChoice(const QString& label, bool selected, QColor color = {})
        : _selected(selected)
        , _color(color)
    {
        setText(label);
        setObjectName(label);
        setFixedHeight(52);
        setCursor(Qt::PointingHandCursor);
    }
    bool selected() const { return _selected; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);
        const QuorvelTokens& tokens = QuorvelTokens::of(this);
        if (underMouse() || hasFocus())
            p.fillRect(rect(), withOpacity(tokens.textPrimary, 0.05));
        const bool rtl = layoutDirection() == Qt::RightToLeft;
        p.setFont(quorvelFont(15, _selected ? 800 : 500));
        p.setPen(_color.isValid() ? _color : tokens.textPrimary);
        const QRectF text(24, 0, width() - 72, height());
        p.drawText(text, Qt::AlignVCenter | Qt::AlignAbsolute | (rtl ? Qt::AlignRight : Qt::AlignLeft),
            this->text());
        if (_selected) {
            const double x = rtl ? 24 : width() - 46;
            paintIcon(p, Icon::check, QRectF(x, height() / 2.0 - 11, 22, 22), QColor(kBlue));
        }
    }

private:
    bool _selected;
    QColor _color;
};

} // namespace settingsparts
