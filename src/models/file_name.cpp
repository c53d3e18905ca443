#include "models/file_name.h"

#include <QTextBoundaryFinder>

#include <algorithm>

namespace filename {

namespace {

// Characters that change the order or the look of the text around them without being seen.
bool isBidiControl(char32_t c)
{
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E)
        || (c >= 0x2066 && c <= 0x2069);
}

bool dropped(char32_t c)
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || isBidiControl(c) || c == 0x2028 || c == 0x2029
        || c == 0xFEFF || (c >= 0xD800 && c <= 0xDFFF);
}

QString withoutHidden(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar unit = text.at(i);
        if (unit.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            out.append(unit);
            out.append(text.at(++i));
            continue;
        }
        if (!dropped(unit.unicode()))
            out.append(unit);
    }
    return out;
}

// The longest start of `text` that fits `budget` bytes of UTF-8 and ends between two graphemes.
QString cutTo(const QString& text, qsizetype budget)
{
    qsizetype bytes = 0;
    qsizetype end = 0;
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
    for (qsizetype next = graphemes.toNextBoundary(); next > 0; next = graphemes.toNextBoundary()) {
        bytes += QStringView(text).mid(end, next - end).toUtf8().size();
        if (bytes > budget)
            break;
        end = next;
    }
    return text.left(end);
}

} // namespace

std::optional<QString> received(const QString& sent)
{
    const QString clean = withoutHidden(sent);
    const qsizetype separator
        = std::max(clean.lastIndexOf(QLatin1Char('/')), clean.lastIndexOf(QLatin1Char('\\')));
    QString name = clean.mid(separator + 1).trimmed();
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return std::nullopt;
    if (name.toUtf8().size() <= kMaxBytes)
        return name;
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const QString extension = dot > 0 ? name.mid(dot) : QString();
    const qsizetype extensionBytes = extension.toUtf8().size();
    // One grapheme may be longer than the whole budget: then nothing of it is kept.
    const QString cut = extension.isEmpty() || extensionBytes > kMaxExtensionBytes
        ? cutTo(name, kMaxBytes)
        : cutTo(name.left(dot), kMaxBytes - extensionBytes).trimmed() + extension;
    if (cut.isEmpty() || cut == extension)
        return std::nullopt;
    return cut;
}

} // namespace filename
