/*
 * Loads avatar pictures asynchronously and paints avatars cut to a lobed outline, with a halo
 * below and an online dot above. A load reads bytes, decodes them through offThread, and lets
 * finish choose between picture and fallback; a generation counter ties each result to its
 * request. InitialsAvatar keeps its photo view hidden, listens to contentChanged and paints the
 * photo's content through a cached outline mask. Halo and dot are separate overhangs, so they show
 * even while the photo is pending.
 */
#include "widgets/avatar.h"

#include <QCache>
#include <QEvent>
#include <QFile>
#include <QFontMetricsF>
#include <QPainter>
#include <QPointer>

#include <cmath>
#include <numbers>

#include "core/async.h"
#include "theme/quorvel_theme.h"
#include "widgets/glass.h"
#include "widgets/icons.h"
#include "widgets/overhang.h"
#include "widgets/paint_kit.h"
#include "widgets/picture_decoder.h"

// ---- ScallopClipper

QPainterPath ScallopClipper::path(const QSizeF& size)
{
    // The radius swings between R and R * (1 - 2 * kDepth): in a 100 by 100 box R is 50, lobe tips
    // lie 50 from the centre and the dips 45.5. With 720 steps over 22 lobes, each lobe gets about
    // 33 points, enough for straight segments to look curved.
    const double cx = size.width() / 2;
    const double cy = size.height() / 2;
    const double R = std::min(size.width(), size.height()) / 2;
    QPainterPath path;
    for (int i = 0; i <= kSteps; ++i) {
        const double theta = 2 * std::numbers::pi * i / kSteps;
        const double r = R * (1 - kDepth + kDepth * std::cos(kLobes * theta));
        const QPointF point(cx + r * std::cos(theta), cy + r * std::sin(theta));
        if (i == 0)
            path.moveTo(point);
        else
            path.lineTo(point);
    }
    path.closeSubpath();
    return path;
}

// ---- AvatarPhoto

namespace {

AvatarPhoto::SealedReader& sealedReader()
{
    // Built on first use, so a call from another file's static initialisation still finds it
    // constructed. It starts empty, which load() tests for.
    static AvatarPhoto::SealedReader reader;
    return reader;
}

// No profile picture is this large; a file that is holds something else.
constexpr qint64 kMaxPlainFileBytes = 32LL * 1024 * 1024;

QCoro::Task<QByteArray> noSealedPicture(const QString&)
{
    co_return QByteArray();
}

void drawFitted(QPainter& p, const QImage& image, const QRectF& box, ImageFit fit)
{
    if (image.isNull() || box.isEmpty())
        return;
    const QSizeF src = image.size();
    // Cover takes the larger ratio, contain the smaller. A 200 by 100 image in a 50 by 50 box is
    // drawn at 100 by 50 for cover, losing 25 on the left and right, and at 50 by 25 for contain.
    const double scale = fit == ImageFit::cover
        ? std::max(box.width() / src.width(), box.height() / src.height())
        : std::min(box.width() / src.width(), box.height() / src.height());
    const QSizeF shown(src.width() * scale, src.height() * scale);
    const QRectF target(box.center() - QPointF(shown.width() / 2, shown.height() / 2), shown);
    p.save();
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    // Cover can reach past the box; intersecting keeps whatever clip the caller had already set.
    p.setClipRect(box, Qt::IntersectClip);
    p.drawImage(target, image);
    p.restore();
}

} // namespace

void AvatarPhoto::setSealedReader(SealedReader reader)
{
    // Takes effect for later loads only; a view that has already settled on its fallback stays
    // there until its path changes.
    sealedReader() = std::move(reader);
}

AvatarPhoto::AvatarPhoto(QString path, ImageFit fit, Fallback fallback, QWidget* parent, int decodeSide)
    : QWidget(parent)
    , _path(std::move(path))
    , _fit(fit)
    , _decodeSide(decodeSide)
    , _fallback(std::move(fallback))
{
    load();
}

void AvatarPhoto::setPath(const QString& path)
{
    if (path == _path)
        return;
    _path = path;
    load();
}

void AvatarPhoto::load()
{
    // Outdates every load still in flight, so when the path changes from A to B, a slow A cannot
    // replace B.
    const quint64 generation = ++_generation;
    _state = State::pending;
    Q_EMIT contentChanged();
    update();
    // A plain file is read on the pool too; a sealed one by the storage layer.
    SealedReader reader;
    if (isSealedPath(_path))
        reader = sealedReader() ? sealedReader() : SealedReader(noSealedPicture);
    // The read and the decoding may outlive this view; the guard and the generation drop a late
    // or superseded result.
    [](QPointer<AvatarPhoto> self, SealedReader read, QString path, int side,
        quint64 generation) -> QCoro::Task<> {
        // Everything needed after a suspension comes in as a parameter, because parameters are
        // copied into the coroutine frame; captures would die with the temporary lambda.
        QByteArray bytes;
        if (read)
            bytes = co_await read(path);
        auto decoding = offThread([bytes, path, side, plain = !read] {
            QByteArray data = bytes;
            if (plain) {
                QFile file(path);
                if (file.open(QIODevice::ReadOnly) && file.size() <= kMaxPlainFileBytes)
                    data = file.readAll();
            }
            // A missing, unreadable, oversized or empty file ends up here as empty data, and the
            // null image makes finish() choose the fallback.
            return data.isEmpty() ? QImage()
                                  : picture::decode(data, picture::Kind::photo, QSize(side, side),
                                      Qt::KeepAspectRatioByExpanding);
        });
        const QImage image = co_await std::move(decoding);
        if (self && self->_generation == generation)
            self->finish(image);
    }(QPointer<AvatarPhoto>(this), reader, _path, _decodeSide, generation);
}

void AvatarPhoto::finish(const QImage& image)
{
    // On failure the previous picture stays in _picture, so picture() tells what is shown only
    // while the state is State::picture.
    if (image.isNull()) {
        _state = State::fallback;
    } else {
        _picture = image;
        _state = State::picture;
    }
    Q_EMIT contentChanged();
    update();
}

void AvatarPhoto::paintContent(QPainter& painter, const QRectF& box) const
{
    switch (_state) {
    case State::pending:
        return;
    case State::picture:
        drawFitted(painter, _picture, box, _fit);
        return;
    case State::fallback:
        if (_fallback)
            _fallback(painter, box);
        return;
    }
}

void AvatarPhoto::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    paintContent(p, rect());
}

// ---- InitialsAvatar

namespace {

// The outline's mask for one size and scale, kept for the lists that show
// many avatars of the same size.
QImage scallopMask(const QSizeF& size, double dpr)
{
    // Each mask has the default cost of 1, so up to 64 combinations of size and scale are kept
    // before the least recently used are dropped.
    static QCache<QString, QImage> cache(64);
    const QString key = QStringLiteral("%1x%2@%3").arg(size.width()).arg(size.height()).arg(dpr);
    if (QImage* hit = cache.object(key))
        return *hit;
    auto* mask = new QImage(paintkit::pathMask(ScallopClipper::path(size), size, dpr));
    // The copy comes before the insert because the cache then owns the mask and may delete it.
    // QImage shares its pixels, so the copy is cheap.
    const QImage copy = *mask;
    cache.insert(key, mask);
    return copy;
}

double dotDiameter(double d)
{
    return 0.28 * d;
}

QList<paintkit::BoxShadow> haloShadows(const QColor& glow, double d)
{
    return neonGlow(glow, 0.3 * d, -0.16 * d);
}

QList<paintkit::BoxShadow> dotShadows(const QColor& mint)
{
    return neonGlow(mint, 8, -2);
}

} // namespace

InitialsAvatar::InitialsAvatar(QString initials, double size, bool online, std::optional<QColor> glowColor,
    std::optional<QString> photoPath, bool group, QWidget* parent)
    : QWidget(parent)
    , _initials(std::move(initials))
    , _size(size)
    , _online(online)
    , _glow(glowColor.value_or(QColor(0xFF1976F3)))
    , _group(group)
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // A 40-point avatar decodes at 120; from about 341 points on, kLargestSide is the limit.
    if (photoPath) {
        // Sharp on screens of up to three device pixels a point.
        const int side = std::min(AvatarPhoto::kLargestSide, int(std::ceil(3 * size)));
        _photo = new AvatarPhoto(
            *photoPath, ImageFit::cover, [this](QPainter& p, const QRectF& box) { paintFallback(p, box); },
            this, side);
        // Hidden, so it never paints its own unmasked square over the avatar; paintEvent() draws
        // its content instead.
        _photo->hide();
        connect(_photo, &AvatarPhoto::contentChanged, this, qOverload<>(&QWidget::update));
    }
    // The circle is rebuilt around the centre of the overhang's area, so it stays aligned whatever
    // the extent. The extent must come from the same shadows as the painting, or the glow could be
    // cut off.
    _halo = new Overhang(this, Overhang::Layer::below, 0, [this](QPainter& p, const QRectF& r) {
        const QRectF circle(r.center() - QPointF(_size / 2, _size / 2), QSizeF(_size, _size));
        paintkit::drawShadows(p, circle, _size / 2, haloShadows(_glow, _size));
    });
    _halo->setExtent(paintkit::shadowExtent(haloShadows(_glow, _size).first()));
    // The dot sits 1 px outside the square's right and bottom edges.
    _dot = new Overhang(this, Overhang::Layer::above, 0, [this](QPainter& p, const QRectF& r) {
        if (!_online)
            return;
        const QuorvelTokens& k = QuorvelTokens::of(this);
        const double dd = dotDiameter(_size);
        const QRectF square(r.center() - QPointF(_size / 2, _size / 2), QSizeF(_size, _size));
        // For a size of 40 the dot is 11.2 wide and spans 29.8 to 41 on both axes of the square.
        const QRectF dot(square.right() + 1 - dd, square.bottom() + 1 - dd, dd, dd);
        paintkit::drawShadows(p, dot, dd / 2, dotShadows(k.mint));
        p.setPen(QPen(k.bg, 2));
        p.setBrush(k.mint);
        // The 2-wide pen straddles its path, so the inset of 1 puts the ring's outer edge exactly
        // on the dot's rectangle.
        p.drawEllipse(dot.adjusted(1, 1, -1, -1));
    });
    // The extra 1 covers the pixel by which the dot passes the square.
    _dot->setExtent(paintkit::shadowExtent(dotShadows(Qt::green).first()) + 1);
}

QSize InitialsAvatar::sizeHint() const
{
    const int side = int(std::ceil(_size));
    return {side, side};
}

void InitialsAvatar::changeEvent(QEvent* event)
{
    // The dot reads its colours from the theme when painted, so it needs its own repaint; the
    // halo's colour is fixed at construction.
    if (event->type() == QEvent::PaletteChange) {
        _dot->update();
        update();
    }
    QWidget::changeEvent(event);
}

void InitialsAvatar::paintFallback(QPainter& p, const QRectF& box) const
{
    p.fillRect(box, brandGradient(box));
    const double d = _size;
    if (_group) {
        const double s = 0.52 * d;
        paintIcon(p, Icon::group, QRectF(box.center() - QPointF(s / 2, s / 2), QSizeF(s, s)), Qt::white);
        return;
    }
    p.setFont(quorvelFont(0.36 * d, 800));
    p.setPen(Qt::white);
    p.drawText(box, Qt::AlignCenter, _initials);
}

void InitialsAvatar::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);
    const QRectF square(QPointF((width() - _size) / 2, (height() - _size) / 2), QSizeF(_size, _size));
    // Painting nothing here keeps the initials from flashing up before the picture arrives.
    if (_photo && _photo->state() == AvatarPhoto::State::pending)
        return;
    const QImage mask = scallopMask(square.size(), paintkit::devicePixelRatio(p));
    paintkit::drawMasked(p, square, mask, [&](QPainter& layer) {
        // If the photo has failed, paintContent() calls back into paintFallback(), so both
        // branches give the same disc.
        if (_photo)
            _photo->paintContent(layer, square);
        else
            paintFallback(layer, square);
    });
}
