/*
 * Shows one account's blocks as a column of switches and writes each click to the trust state. The
 * constructor builds a line for each row that blocksheet::rows describes; toggled turns a click
 * into a state call, and refresh sets the switches from the state. The switches are a view only:
 * refresh runs after a click and on each subscribed change, so the state has the last word. Rows
 * and switches are matched by index, so the order of rows must not depend on the arguments given
 * to blocksheet::rows.
 */
#include "screens/conversation/block_sheet.h"

#include "app/sheet_host.h"
#include "screens/devices/device_parts.h"
#include "screens/devices/link_models.h"
#include "screens/screen_changes.h"
#include "screens/screen_parts.h"
#include "state/app_state.h"
#include "state/sessions/trust_center.h"
#include "widgets/gradient_primitives.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace {

const QColor kPurple(0xFFB62BFFu);

// The orb starts with the chat bubble, which the messages row keeps; the other kinds replace it
// with a drawn glyph.
IconOrb* rowOrb(blocksheet::Row::Kind kind)
{
    auto* orb = new IconOrb(Icon::chatBubble, kPurple, 40);
    switch (kind) {
    case blocksheet::Row::Kind::everything:
        orb->setGlyphPath(deviceparts::glyphPath(deviceparts::Glyph::block));
        break;
    case blocksheet::Row::Kind::messages:
        break;
    case blocksheet::Row::Kind::audio:
        orb->setGlyphPath(deviceparts::glyphPath(deviceparts::Glyph::phone));
        break;
    case blocksheet::Row::Kind::video:
        orb->setGlyphPath(deviceparts::glyphPath(deviceparts::Glyph::videocam));
        break;
    }
    return orb;
}

} // namespace

// Keeps a reference to `state`, which must outlive the sheet.
BlockSheet::BlockSheet(AppState& state, QString accountId, QWidget* parent)
    : QWidget(parent)
    , _state(state)
    , _account(std::move(accountId))
{
    setObjectName(QStringLiteral("BlockSheet"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 8, 20, 10);
    column->setSpacing(8);
    auto* title = ThemedLabel::keyed("block_title", quorvelFont(16, 800), Tone::primary);
    title->setObjectName(QStringLiteral("title"));
    column->addWidget(title);
    auto* note = ThemedLabel::keyed("block_note", quorvelFont(12.5), Tone::muted);
    note->setWordWrap(true);
    column->addWidget(note);
    auto* perDevice = ThemedLabel::keyed("block_per_device", quorvelFont(12.5), Tone::muted);
    perDevice->setObjectName(QStringLiteral("perDeviceNote"));
    perDevice->setWordWrap(true);
    column->addWidget(perDevice);
    column->addSpacing(6);
    // The arguments stand for "nothing blocked": only kinds and titles are used here, and refresh
    // sets the real positions.
    const QList<blocksheet::Row> rows = blocksheet::rows(false, 0);
    for (int i = 0; i < rows.size(); ++i) {
        auto* line = new QWidget;
        auto* row = new QHBoxLayout(line);
        row->setContentsMargins(0, 4, 0, 4);
        row->setSpacing(14);
        row->addWidget(rowOrb(rows[i].kind));
        auto* label = ThemedLabel::keyed(rows[i].titleKey, quorvelFont(15, 600), Tone::primary);
        row->addWidget(label, 1);
        auto* toggle = new ToggleSwitch;
        // Named by its English title, the same in every language.
        toggle->setObjectName(rows[i].title);
        _wording.add(
            [toggle, key = rows[i].titleKey](const L10n& l10n) { toggle->setAccessibleName(l10n.t(key)); });
        // clicked comes from the user's action and not from setChecked, so refresh can move the
        // switches without calling toggled again.
        connect(toggle, &QAbstractButton::clicked, this, [this, i](bool on) { toggled(i, on); });
        row->addWidget(toggle);
        _switches.append(toggle);
        column->addWidget(line);
    }
    column->addSpacing(10);
    _changes = _state.changes().subscribe(
        screenchanges::blockSheet(), [this](const StateChangeBatch&) { refresh(); });
    // The first fill; it needs all switches in _switches.
    refresh();
}

BlockSheet::~BlockSheet()
{
    // Ends the subscription while the sheet is whole. _switches is declared after _changes and so
    // destroyed before it; a change arriving in between would make refresh use a dead list.
    _changes.reset();
}

void BlockSheet::changeEvent(QEvent* event)
{
    _wording.follow(event);
    QWidget::changeEvent(event);
}

void BlockSheet::toggled(int row, bool on)
{
    // Looked up for kind and bit only, which is why the current flags are not passed.
    const blocksheet::Row shown = blocksheet::rows(false, 0).value(row);
    if (shown.kind == blocksheet::Row::Kind::everything) {
        if (on)
            _state.trust().setBlocked(_account, true);
        else
            _state.trust().clearAllBlocks(_account);
    } else {
        _state.trust().setBlockFlag(_account, shown.bit, on);
    }
    // The click has already flipped the switch; this puts it back to what the state holds and
    // updates which rows can be changed.
    refresh();
}

void BlockSheet::refresh()
{
    const QList<blocksheet::Row> rows
        = blocksheet::rows(_state.trust().blocksEverything(_account), _state.trust().flagsFor(_account));
    // Bounded by both lists, so a differing row count cannot index past the end.
    for (int i = 0; i < rows.size() && i < _switches.size(); ++i) {
        _switches[i]->setChecked(rows[i].on);
        _switches[i]->setEnabled(rows[i].enabled);
    }
}

SheetRoute* showBlockSheet(QWidget* context, AppState& state, const QString& accountId)
{
    SheetOptions options;
    options.name = QStringLiteral("blockSheet");
    options.topRadius = 22;
    options.dragHandle = true;
    return showSheet(context, new BlockSheet(state, accountId), options);
}
