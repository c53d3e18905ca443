#include "gallery_views.h"
#include "gallery_account_screens.h"
#include "gallery_attach.h"
#include "gallery_conversation.h"
#include "gallery_linking.h"

#include <QBuffer>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QStandardPaths>
#include <QVBoxLayout>

#include "core/clock.h"
#include "l10n/l10n.h"
#include "screens/onboarding/launch_screen.h"
#include "theme/quorvel_theme.h"
#include "widgets/ambient_background.h"
#include "widgets/avatar.h"
#include "widgets/common.h"
#include "widgets/glass.h"
#include "widgets/gradient_buttons.h"
#include "widgets/gradient_primitives.h"
#include "widgets/message_status.h"
#include "widgets/quorvel_logo.h"
#include "widgets/quorvel_qr.h"

namespace {

QString samplePicturePath()
{
    return QDir::temp().filePath(QStringLiteral("quorvel-gallery-portrait.png"));
}

QImage samplePicture()
{
    // A small synthetic portrait: sky, sun and hills.
    QImage img(256, 256, QImage::Format_ARGB32_Premultiplied);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient sky(0, 0, 0, 256);
    sky.setColorAt(0, QColor(0xFF2A5CAA));
    sky.setColorAt(1, QColor(0xFFF2A65A));
    p.fillRect(img.rect(), sky);
    p.setBrush(QColor(0xFFFFE08A));
    p.setPen(Qt::NoPen);
    p.drawEllipse(QPointF(170, 90), 34, 34);
    p.setBrush(QColor(0xFF2E4A3A));
    p.drawEllipse(QPointF(60, 260), 150, 90);
    p.setBrush(QColor(0xFF1F3528));
    p.drawEllipse(QPointF(220, 280), 140, 100);
    return img;
}

QLabel* text(const QString& s, double px = 13, int weight = 500, bool secondary = false)
{
    auto* label = new QLabel(s);
    label->setFont(quorvelFont(px, weight));
    QPalette pal = label->palette();
    const QuorvelTokens& k = QuorvelTokens::of(nullptr);
    pal.setColor(QPalette::WindowText, secondary ? k.textSecondary : k.textPrimary);
    label->setPalette(pal);
    label->setWordWrap(true);
    return label;
}

QWidget* column(std::initializer_list<QWidget*> widgets, int spacing = 14)
{
    auto* w = new QWidget;
    auto* layout = new QVBoxLayout(w);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    for (QWidget* child : widgets)
        layout->addWidget(child);
    return w;
}

QWidget* row(std::initializer_list<QWidget*> widgets, int spacing = 18)
{
    auto* w = new QWidget;
    auto* layout = new QHBoxLayout(w);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    for (QWidget* child : widgets)
        layout->addWidget(child, 0, Qt::AlignVCenter);
    layout->addStretch();
    return w;
}

QWidget* snackBars(const L10n&)
{
    auto* w = new QWidget;
    auto* layout = new QVBoxLayout(w);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    const struct {
        SnackKind kind;
        const char* text;
    } samples[] = {{SnackKind::success, "Contact added"},
        {SnackKind::error, "Could not reach the relay — try again in a moment."},
        {SnackKind::info, "Link copied"}};
    for (const auto& s : samples) {
        auto* host = new QWidget;
        host->setFixedHeight(96); // two lines of text, the bottom margin and the shadow
        new SnackHost(host);
        layout->addWidget(host);
        showQuorvelSnack(host, QString::fromUtf8(s.text), s.kind, 3'600'000);
    }
    return w;
}

QWidget* timeLabels(const L10n&)
{
    const QDateTime now(QDate(2026, 3, 18), QTime(9, 41));
    auto* w = new QWidget;
    auto* form = new QFormLayout(w);
    form->setContentsMargins(0, 0, 0, 0);
    const struct {
        const char* caption;
        QDateTime time;
    } samples[] = {{"today 00:05", QDateTime(QDate(2026, 3, 18), QTime(0, 5))},
        {"today 13:07", QDateTime(QDate(2026, 3, 18), QTime(13, 7))},
        {"yesterday", QDateTime(QDate(2026, 3, 17), QTime(23, 50))},
        {"3 days ago", QDateTime(QDate(2026, 3, 15), QTime(8, 0))},
        {"3 November", QDateTime(QDate(2025, 11, 3), QTime(8, 0))}};
    for (const auto& s : samples)
        form->addRow(
            text(QString::fromLatin1(s.caption), 12, 500, true), text(formatTime(s.time, now), 13, 600));
    return w;
}

QWidget* cards(const L10n& l10n)
{
    auto* surface = new SurfaceCard(
        column({text(l10n.t("what_we_know"), 15, 700), text(l10n.t("know_nothing"), 13, 400, true)}, 6),
        QMargins(18, 16, 18, 16));
    auto* plain = new GlassCard(text(QStringLiteral("GlassCard"), 13, 600), QMargins(16, 14, 16, 14), 18);
    auto* glowing = new GlassCard(
        text(QStringLiteral("glow"), 13, 600), QMargins(16, 14, 16, 14), 18, std::nullopt, true);
    auto* accent = new GlassCard(
        text(QStringLiteral("accent"), 13, 600), QMargins(16, 14, 16, 14), 18, QColor(0xFF00E5A0), true);
    return column({surface, row({plain, glowing, accent}, 22)}, 26);
}

QWidget* buttons(const L10n& l10n)
{
    auto* enabled = new GradientButton(
        l10n.t("welcome_cta"), [] {}, false, Icon::arrowForward, 56);
    auto* disabled = new GradientButton(l10n.t("start_using"), {}, false, std::nullopt, 52);
    auto* busy = new GradientButton(
        l10n.t("restore_cta"), [] {}, true, std::nullopt, 52);
    auto* outline = new GradientOutlineButton(
        l10n.t("add_contact"), [] {}, Icon::add);
    auto* mini = new GradientMiniButton([] {});
    return column({enabled, disabled, busy, outline, row({mini})}, 18);
}

QWidget* primitives(const L10n& l10n)
{
    auto* icons = row({new GradientIcon(Icon::checkCircle, 20), new GradientIcon(Icon::shield, 32),
        new GradientIcon(Icon::lock, 48)});
    auto* gradientText = new GradientText(l10n.t("your_quorvel_id"), quorvelFont(24, 800), Qt::AlignLeft);
    auto* badge = new SecureBadge(QStringLiteral("End-to-end encrypted"));
    const QuorvelTokens& k = QuorvelTokens::of(nullptr);
    auto* orbs = row({new IconOrb(Icon::lock, k.mint, 42), new IconOrb(Icon::shield, k.cyan, 56),
                         new IconOrb(Icon::group, k.purple, 64)},
        26);
    return column({icons, gradientText, badge, orbs}, 18);
}

QWidget* avatars(const L10n&)
{
    auto* a1 = new InitialsAvatar(QStringLiteral("Q"), 40, false);
    auto* a2 = new InitialsAvatar(QStringLiteral("AK"), 56, true);
    auto* a3 = new InitialsAvatar(QStringLiteral("GR"), 56, false, QColor(0xFFB62BFF), std::nullopt, true);
    auto* a4 = new InitialsAvatar(QStringLiteral("PH"), 72, true, QColor(0xFF00E5A0), samplePicturePath());
    auto* a5 = new InitialsAvatar(
        QStringLiteral("SE"), 72, false, std::nullopt, QStringLiteral("/gallery/portrait.enc"));
    auto* a6 = new InitialsAvatar(
        QStringLiteral("NK"), 72, false, std::nullopt, QStringLiteral("/gallery/no-key.enc"));
    auto* a7 = new InitialsAvatar(
        QStringLiteral("PD"), 72, false, std::nullopt, QStringLiteral("/gallery/pending.enc"));
    return column({row({a1, a2, a3}, 28), row({a4, a5, a6, a7}, 28),
                      text(QStringLiteral("photo · sealed photo · sealed without key · sealed pending"), 11,
                          500, true)},
        20);
}

QWidget* statusIcons(const L10n&)
{
    const QColor c = QuorvelTokens::of(nullptr).textSecondary;
    const MessageStatus all[]
        = {MessageStatus::sending, MessageStatus::sent, MessageStatus::delivered, MessageStatus::read};
    auto* small = new QWidget;
    auto* smallRow = new QHBoxLayout(small);
    auto* large = new QWidget;
    auto* largeRow = new QHBoxLayout(large);
    for (auto s : all) {
        smallRow->addWidget(new MessageStatusIcon(s, 15, c));
        largeRow->addWidget(new MessageStatusIcon(s, 40, c));
    }
    smallRow->addStretch();
    largeRow->addStretch();
    return column({small, large}, 8);
}

QWidget* logo(const L10n&)
{
    return row({new QuorvelLogo(72), new QuorvelLogo(160)}, 30);
}

QWidget* qr(const L10n&)
{
    auto* tile = new QWidget;
    tile->setAutoFillBackground(true);
    QPalette pal = tile->palette();
    pal.setColor(QPalette::Window, Qt::white);
    tile->setPalette(pal);
    auto* layout = new QVBoxLayout(tile);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->addWidget(
        new QuorvelQr(QStringLiteral("quorvel://add?a=acc_7Hq2LmX9pRt4&h=rosa"), 168, QColor(0xFF0A0B11)));
    return row({tile});
}

QWidget* languages(const L10n&)
{
    auto* w = new QWidget;
    auto* layout = new QVBoxLayout(w);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    for (const QString& code : L10n::supportedLanguages()) {
        const L10n l10n(code);
        auto* line = new QWidget;
        auto* h = new QHBoxLayout(line);
        h->setContentsMargins(0, 0, 0, 0);
        h->addWidget(text(code, 11, 700, true));
        h->addWidget(
            text(l10n.t("nav_chats") + QStringLiteral(" · ") + l10n.t("welcome_headline"), 14, 500), 1);
        L10n::install(line, code);
        layout->addWidget(line);
    }
    return w;
}

QWidget* stockWidgets(const L10n& l10n)
{
    auto* field = new QLineEdit;
    field->setPlaceholderText(l10n.t("message_hint"));
    auto* combo = new QComboBox;
    combo->addItems({l10n.t("system_default"), QStringLiteral("English"), QStringLiteral("العربية")});
    auto* check = new QCheckBox(l10n.t("screenshot_protection"));
    check->setChecked(true);
    return column({field, row({new QPushButton(l10n.t("cancel")), combo}), check}, 12);
}

QWidget* ambientCalm(const L10n&)
{
    auto* calm = new AmbientBackground(nullptr, true);
    calm->setFixedSize(360, 200);
    return calm;
}

// One still of the launch animation.
class LaunchStill : public QWidget {
public:
    explicit LaunchStill(double t)
        : _t(t)
    {
        setFixedSize(270, 480);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        LaunchPainter::paint(painter, size(), _t, QuorvelTheme::of(this).brightness == Brightness::dark);
    }

private:
    double _t;
};

} // namespace

void prepareGalleryFixtures()
{
    samplePicture().save(samplePicturePath());
    AvatarPhoto::setSealedReader([](const QString& path) -> QCoro::Task<QByteArray> {
        if (path.endsWith(QLatin1String("pending.enc")))
            co_await sleepFor(24 * 3600 * 1000);
        if (path.endsWith(QLatin1String("portrait.enc"))) {
            QImage img = samplePicture().mirrored(true, false);
            QByteArray bytes;
            QBuffer buffer(&bytes);
            buffer.open(QIODevice::WriteOnly);
            img.save(&buffer, "PNG");
            co_return bytes;
        }
        co_return QByteArray();
    });
}

std::vector<GalleryView> galleryViews()
{
    std::vector<GalleryView> views = {
        {QStringLiteral("snack-bars"), snackBars},
        {QStringLiteral("time-labels"), timeLabels},
        {QStringLiteral("cards"), cards},
        {QStringLiteral("buttons"), buttons},
        {QStringLiteral("gradient-primitives"), primitives},
        {QStringLiteral("avatars"), avatars},
        {QStringLiteral("message-status"), statusIcons},
        {QStringLiteral("logo"), logo},
        {QStringLiteral("qr"), qr},
        {QStringLiteral("languages"), languages},
        {QStringLiteral("stock-widgets"), stockWidgets},
        {QStringLiteral("ambient-calm"), ambientCalm},
        {QStringLiteral("launch-0.8s"), [](const L10n&) -> QWidget* { return new LaunchStill(0.8); }},
        {QStringLiteral("launch-2.2s"), [](const L10n&) -> QWidget* { return new LaunchStill(2.2); }},
        {QStringLiteral("launch-3.6s"), [](const L10n&) -> QWidget* { return new LaunchStill(3.6); }},
        {QStringLiteral("launch-6.0s"), [](const L10n&) -> QWidget* { return new LaunchStill(6.0); }},
    };
    for (GalleryView& view : accountScreenViews())
        views.push_back(std::move(view));
    for (GalleryView& view : conversationViews())
        views.push_back(std::move(view));
    for (GalleryView& view : linkingViews())
        views.push_back(std::move(view));
    for (GalleryView& view : attachViews())
        views.push_back(std::move(view));
    return views;
}
