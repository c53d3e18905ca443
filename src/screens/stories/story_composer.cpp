/*
 * Builds the sheet for posting a new story and carries the typed text or the chosen picture, video
 * or sound to the state. Text is read from the field, media through a replaceable set of pickers
 * that answer by callback. Each path ends alike: take what is needed from the composer, close the
 * sheet, then start a coroutine that works on the application state and its own copies. Posting
 * therefore does not depend on the widget. A picture may first be scaled into a temporary file,
 * which its coroutine removes afterwards.
 */
#include "screens/stories/story_screens.h"

#include "app/navigator.h"
#include "app/sheet_host.h"
#include "l10n/l10n.h"
#include "screens/conversation/conversation_models.h"
#include "screens/screen_parts.h"
#include "screens/stories/story_parts.h"
#include "state/app_state.h"
#include "state/media/media_vault.h"
#include "state/media/story_feed.h"
#include "theme/quorvel_theme.h"
#include "widgets/chat_glyphs.h"
#include "widgets/gradient_buttons.h"
#include "widgets/picture_decoder.h"

#include <QAbstractButton>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QImageReader>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QVBoxLayout>

using storyparts::storyGradient;

// ===================================================================== composer

namespace {

// One set for the whole process, made on first use and handed out by mutable reference so that
// setStoryPickers can replace it.
StoryPickers& pickers()
{
    static StoryPickers chosen;
    return chosen;
}

// Returns at once: the dialog answers later through `chosen`. Cancelling emits no fileSelected, so
// `chosen` is then not called at all.
void pickFile(QWidget* context, QStandardPaths::StandardLocation folder, const QString& title,
    const QString& filter, std::function<void(const QString&)> chosen)
{
    auto* dialog = new QFileDialog(context, title, conversation::pickFolder(folder), filter);
    // Nobody keeps the pointer, so the dialog deletes itself on closing; as a child of `context`
    // it also goes when that widget does.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::ExistingFile);
    QObject::connect(dialog, &QFileDialog::fileSelected, dialog,
        [chosen = std::move(chosen)](const QString& path) { chosen(path); });
    dialog->open();
}

StoryPickers defaultPickers()
{
    StoryPickers out;
    out.picture = [](QWidget* context, std::function<void(const QString&)> chosen) {
        // Read at each opening, since the pickers are made once while the window's language can
        // change.
        const L10n l10n = L10n::of(context);
        // Qt takes the patterns from the parentheses, so only the words before them are
        // translated.
        pickFile(context, QStandardPaths::PicturesLocation, l10n.t("story_photo"),
            l10n.t("filter_pictures") + QStringLiteral(" (*.jpg *.jpeg *.png *.webp *.gif *.bmp *.heic)"),
            std::move(chosen));
    };
    out.video = [](QWidget* context, std::function<void(const QString&)> chosen) {
        const L10n l10n = L10n::of(context);
        pickFile(context, QStandardPaths::MoviesLocation, l10n.t("story_video"),
            l10n.t("filter_videos") + QStringLiteral(" (*.mp4 *.mov *.m4v *.webm *.mkv)"), std::move(chosen));
    };
    out.audio = [](QWidget* context, std::function<void(const QString&)> chosen) {
        const L10n l10n = L10n::of(context);
        pickFile(context, QStandardPaths::MusicLocation, l10n.t("story_audio_label"),
            l10n.t("filter_audio") + QStringLiteral(" (*.m4a *.mp3 *.aac *.wav *.ogg *.opus *.flac)"),
            std::move(chosen));
    };
    return out;
}

const StoryPickers& activePickers()
{
    static const StoryPickers fallback = defaultPickers();
    const StoryPickers& set = pickers();
    // The picture function decides for all three: once it is filled, video and audio come from the
    // installed set too, not from the defaults.
    return set.picture ? set : fallback;
}

// A glowing round button of one colour, its label as the tool tip.
class MediaOrb : public QAbstractButton {
public:
    // `glyph` is drawn on the icons' 24-unit grid.
    MediaOrb(QPainterPath glyph, QColor color, const QString& label, QWidget* parent = nullptr)
        : QAbstractButton(parent)
        , _glyph(std::move(glyph))
        , _color(color)
    {
        setText(label);
        setToolTip(label);
        setObjectName(label);
        // The disc's 58 plus 10 on each side for the glow: a square of 78 with its centre at 39,
        // which just holds the glow's radius of 38.
        setFixedSize(58 + 20, 58 + 20);
        setCursor(Qt::PointingHandCursor);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF disc(10, 10, 58, 58);
        // The glow: a soft halo of the colour, kept inside the disc's spread.
        QRadialGradient glow(disc.center(), 38);
        // Full strength up to 0.7 × 38 = 26.6, inside the disc's radius of 29, so the part beyond
        // the rim is already fading and reaches nothing at 38.
        glow.setColorAt(0.7, QColor(_color.red(), _color.green(), _color.blue(), 70));
        glow.setColorAt(1, QColor(_color.red(), _color.green(), _color.blue(), 0));
        p.setPen(Qt::NoPen);
        p.setBrush(glow);
        p.drawEllipse(disc.center(), 38, 38);
        QColor border = _color;
        border.setAlphaF(0.55);
        p.setPen(QPen(border, 1.2));
        p.setBrush(QuorvelTokens::of(this).raised);
        p.drawEllipse(disc);
        // The pressed tint goes over the disc but under the glyph, which keeps its full colour.
        if (isDown()) {
            p.setPen(Qt::NoPen);
            p.setBrush(QColor(_color.red(), _color.green(), _color.blue(), 50));
            p.drawEllipse(disc);
        }
        const QRectF icon(disc.center().x() - 13, disc.center().y() - 13, 26, 26);
        QTransform toIcon;
        // The glyph is scaled first and then moved, although the calls read the other way round:
        // its grid centre 12 becomes 12 × 26 / 24 = 13, and 26 + 13 = 39 is the disc's centre.
        toIcon.translate(icon.left(), icon.top());
        toIcon.scale(icon.width() / 24.0, icon.height() / 24.0);
        p.setPen(Qt::NoPen);
        p.setBrush(storyGradient(icon));
        p.drawPath(toIcon.map(_glyph));
    }

private:
    QPainterPath _glyph;
    QColor _color;
};

// The header's sparkle orb.
class SparkleOrb : public QWidget {
public:
    explicit SparkleOrb(QWidget* parent = nullptr)
        : QWidget(parent)
    {
        setFixedSize(40, 40);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QColor color(0xFFB62BFFu);
        p.setPen(QPen(QColor(color.red(), color.green(), color.blue(), 90), 1));
        p.setBrush(QColor(color.red(), color.green(), color.blue(), 40));
        // Half a pixel inwards on each side, so the outline of width 1 is not cut off at the
        // widget's edge.
        p.drawEllipse(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
        const QRectF icon(20 - 8.8, 20 - 8.8, 17.6, 17.6);
        paintChatGlyph(p, ChatGlyph::sparkle, icon, QBrush(color));
    }
};

// A picture scaled to the story's width limit, as a temporary JPEG beside the app's other temporary
// files; none when the picture is narrow enough already (the original is posted) or cannot be read.
std::optional<QString> scaledCopy(AppState& app, const QString& path)
{
    QImageReader reader(path);
    // Applies the orientation stored in the file to the pixels; the JPEG written below is made
    // from the pixels alone and would otherwise come out turned.
    reader.setAutoTransform(true);
    const QImage picture = reader.read();
    if (picture.isNull())
        return std::nullopt;
    const QImage scaled = storycomposer::scaledPicture(picture);
    // An unchanged size means nothing was scaled, and encoding again would only cost quality.
    if (scaled.size() == picture.size())
        return std::nullopt;
    // The system's temporary folder stands in when the vault offers none.
    const std::optional<QString> folder = app.media().tmpDir();
    const QString dir = folder ? *folder : QDir::tempPath();
    const QString out = dir + QStringLiteral("/story_pick_")
        + QString::number(QDateTime::currentMSecsSinceEpoch()) + QStringLiteral(".jpg");
    // A failed save also gives none, so the caller posts the original instead.
    if (!scaled.save(out, "JPEG", 90))
        return std::nullopt;
    // The copy shows the user's picture, so other accounts on the machine get no access to it.
    QFile::setPermissions(out, QFile::ReadOwner | QFile::WriteOwner);
    return out;
}

// The strings are taken by value because they must live in the coroutine across the wait;
// references to the caller's locals would dangle.
QCoro::Task<void> postPicture(AppState& app, QString file, std::optional<QString> scaled)
{
    try {
        co_await app.stories().postImage(scaled ? *scaled : file);
    } catch (const std::exception&) {
        // The state has logged it; the sheet is gone and shows nothing.
    }
    // Runs after success and after a caught failure alike, and only once the post is done with the
    // file. The user's own file is never removed.
    if (scaled)
        QFile::remove(*scaled);
}

QCoro::Task<void> postClip(AppState& app, QString file, bool audio)
{
    try {
        if (audio)
            co_await app.stories().postAudio(file);
        else
            co_await app.stories().postVideo(file);
    } catch (const std::exception&) {
    }
}

QCoro::Task<void> postText(AppState& app, QString text)
{
    try {
        co_await app.stories().postText(text);
    } catch (const std::exception&) {
    }
}

} // namespace

// Replaces the whole set at once; passing one with an empty picture function brings the defaults
// back.
void setStoryPickers(StoryPickers pickers_)
{
    pickers() = std::move(pickers_);
}

StoryComposer::StoryComposer(AppState& app, QWidget* parent)
    : QWidget(parent)
    , _app(app)
{
    setObjectName(QStringLiteral("StoryComposer"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 18, 20, 24);
    column->setSpacing(14);
    _title = new ThemedLabel(QString(), quorvelFont(17, 800), Tone::primary);
    column->addWidget(rowOf({new SparkleOrb, _title}, 12, Qt::AlignLeading | Qt::AlignVCenter));
    _subtitle = new ThemedLabel(QString(), quorvelFont(12.5), Tone::muted);
    _subtitle->setWordWrap(true);
    column->addWidget(_subtitle);

    _field = new QPlainTextEdit;
    _field->setObjectName(QStringLiteral("storyText"));
    // Tab moves on to the buttons instead of typing a tab into the story.
    _field->setTabChangesFocus(true);
    styleBareField(_field, quorvelFont(15));
    const int line = QFontMetrics(quorvelFont(15)).lineSpacing();
    // The field grows from one line to three, then scrolls: with a line spacing of 20 that is 34
    // to 74 pixels.
    _field->setMinimumHeight(line + 14);
    _field->setMaximumHeight(3 * line + 14);
    // Typing or pasting past the limit keeps the first 280 characters.
    connect(_field, &QPlainTextEdit::textChanged, this, [this] {
        const QString text = _field->toPlainText();
        const QString kept = storycomposer::clampText(text);
        if (kept.size() == text.size())
            return;
        // Setting the text would emit textChanged and enter this handler again.
        const QSignalBlocker block(_field);
        _field->setPlainText(kept);
        // setPlainText puts the cursor at the start; typing should go on at the end.
        QTextCursor cursor = _field->textCursor();
        cursor.movePosition(QTextCursor::End);
        _field->setTextCursor(cursor);
    });
    column->addWidget(new EntryBox(_field, QMargins(12, 6, 12, 6)));

    // The orbs keep their English labels as object names, whatever the language shown.
    auto* photo
        = new MediaOrb(iconPath(Icon::photoLibrary), QColor(0xFF00E5A0u), QStringLiteral("Photo status"));
    auto* video = new MediaOrb(
        chatGlyphPath(ChatGlyph::videocam), QColor(0xFF1976F3u), QStringLiteral("Video status"));
    auto* audio = new MediaOrb(iconPath(Icon::mic), QColor(0xFFB62BFFu), QStringLiteral("Audio status"));
    // retranslate pairs this order with its list of keys, so the two must change together.
    _orbs = {photo, video, audio};
    connect(photo, &QAbstractButton::clicked, this, [this] { pickPicture(); });
    connect(video, &QAbstractButton::clicked, this, [this] { pickVideo(); });
    connect(audio, &QAbstractButton::clicked, this, [this] { pickAudio(); });
    auto* orbs = new QHBoxLayout;
    orbs->addStretch();
    orbs->addWidget(photo);
    orbs->addStretch();
    orbs->addWidget(video);
    orbs->addStretch();
    orbs->addWidget(audio);
    orbs->addStretch();
    column->addLayout(orbs);

    // Starts without a label, like the title and subtitle; retranslate below fills them in.
    _postButton = new GradientButton(
        QString(), [this] { post(); }, false, Icon::arrowForward, 50);
    _postButton->setObjectName(QStringLiteral("postStory"));
    column->addWidget(_postButton);
    retranslate();
}

void StoryComposer::retranslate()
{
    const L10n l10n = L10n::of(this);
    _title->setPlainText(l10n.t("story_new_title"));
    _subtitle->setPlainText(l10n.t("story_new_sub"));
    _field->setPlaceholderText(l10n.t("story_hint"));
    const char* orbKeys[] = {"story_photo", "story_video", "story_audio_label"};
    for (size_t i = 0; i < _orbs.size(); ++i) {
        _orbs[i]->setText(l10n.t(orbKeys[i]));
        _orbs[i]->setToolTip(l10n.t(orbKeys[i]));
    }
    _postButton->setLabel(l10n.t("story_post"), Icon::arrowForward);
}

// The post button is the last child built, so once it is set every widget that retranslate touches
// exists. Events that come earlier are only passed on.
void StoryComposer::changeEvent(QEvent* event)
{
    // Built before the sheet joins its window: the texts follow the window's language.
    if (_postButton && (event->type() == QEvent::LocaleChange || event->type() == QEvent::ParentChange))
        retranslate();
    QWidget::changeEvent(event);
}

QString StoryComposer::text() const
{
    return _field->toPlainText();
}

void StoryComposer::setText(const QString& text)
{
    _field->setPlainText(text);
}

void StoryComposer::closeSheet()
{
    Navigator::closeRouteOf(this);
}

void StoryComposer::post()
{
    const std::optional<QString> text = storycomposer::postable(_field->toPlainText());
    // Nothing to post: the sheet stays open and the field is left as it is.
    if (!text)
        return;
    // Fetched before closing, because the composer may go with its sheet; from there on only
    // locals are used.
    AppState& app = _app;
    closeSheet();
    runOnState(app, postText(app, *text));
}

void StoryComposer::pickPicture()
{
    // The answer comes after this method has returned, when the composer may already be destroyed;
    // the guarded pointer is then null and the choice is dropped.
    QPointer<StoryComposer> self(this);
    activePickers().picture(this, [self](const QString& path) {
        if (!self || path.isEmpty())
            return;
        AppState& app = self->_app;
        // Scaling runs before the sheet closes and blocks until it is done. With no copy made,
        // postPicture sends the original path.
        const std::optional<QString> scaled = scaledCopy(app, path);
        self->closeSheet();
        runOnState(app, postPicture(app, path, scaled));
    });
}

void StoryComposer::pickVideo()
{
    QPointer<StoryComposer> self(this);
    activePickers().video(this, [self](const QString& path) {
        if (!self || path.isEmpty())
            return;
        AppState& app = self->_app;
        // `self` may turn null here, so the lines after it use only `app` and `path`.
        self->closeSheet();
        runOnState(app, postClip(app, path, false));
    });
}

void StoryComposer::pickAudio()
{
    QPointer<StoryComposer> self(this);
    activePickers().audio(this, [self](const QString& path) {
        if (!self || path.isEmpty())
            return;
        AppState& app = self->_app;
        self->closeSheet();
        // The flag picks postAudio; pickVideo passes false to the same coroutine.
        runOnState(app, postClip(app, path, true));
    });
}

void showStoryComposer(QWidget* context, AppState& app)
{
    SheetOptions options;
    options.name = QStringLiteral("storyComposer");
    options.scrollControlled = true;
    // The composer is created without a parent, so its first texts cannot know the window's
    // language; the ParentChange on joining the sheet sets them again.
    showSheet(context, new StoryComposer(app), options);
}
