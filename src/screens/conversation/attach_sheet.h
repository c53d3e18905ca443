// The composer's attach sheet and the routines behind its rows: photos and videos, GIFs, stickers,
// files, the current location, a money request and, in a group, a poll. The routines gather input and
// check it; sealing and sending is the application state's work. The pickers and the position source
// are services the screen is given (the desktop's unless a test gives its own).
#pragma once

#include "screens/conversation/attachment_models.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class ConversationState;
class DialogRoute;
class QWidget;
class SheetRoute;

namespace attach {

struct Picked {
    QString path; // may be empty for an item known by its bytes only
    QString name;
    QString mimeType; // empty when unknown
    std::optional<QByteArray> bytes;
    // The file's size when it is known beyond its bytes (a picker reads no more than the limit allows).
    std::optional<qint64> size;
};
using Chosen = std::function<void(QList<Picked>)>;

enum class Permission { granted, denied, deniedForever };

struct Services {
    // Photos and videos from the user's library, several at once (paths, mime types when known).
    std::function<void(QWidget* context, Chosen chosen)> pickMedia;
    // Files with their bytes, several at once; `extensions` empty for any type.
    std::function<void(QWidget* context, const QStringList& extensions, Chosen chosen)> pickFiles;
    std::function<bool()> locationEnabled;
    std::function<Permission()> checkPermission;
    std::function<Permission()> requestPermission;
    // The current position, or none when it cannot be had.
    std::function<void(std::function<void(std::optional<conversation::LatLon>)>)> currentPosition;
};
// File dialogs for the pickers and the system's position source (off when there is none).
Services desktopServices();

// Opens the sheet; tapping a row closes it and runs the row's routine.
SheetRoute* showAttachSheet(QWidget* screen, ConversationState& state, const Services& services);
void run(
    conversation::AttachRoutine routine, QWidget* screen, ConversationState& state, const Services& services);

// The sticker picker: yields the chosen sticker's asset path, or nothing when dismissed.
SheetRoute* showStickerPicker(QWidget* context);
// The bytes of an asset that ships with the application ("assets/stickers/…").
std::optional<QByteArray> assetBytes(const QString& assetPath);

// The two sheets' contents alone (for pictures of the interface): the rows are not connected.
QWidget* attachSheetContent(bool group, const L10n& l10n = L10n());
QWidget* stickerSheetContent();

DialogRoute* showPayDialog(QWidget* screen, ConversationState& state);
DialogRoute* showPollDialog(QWidget* screen, ConversationState& state);

} // namespace attach
