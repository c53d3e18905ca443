// The screens a user reads in another language: built over a real application state in Arabic and
// in Hindi, no text they show is the English one (names, the brand and numbers aside), whether the
// language was chosen before the screen was built or while it was open. The group's member count
// reads right to left in Arabic with its number in place. The compose menu's tiles carry their
// subtitles, and the licences row opens every linked library's licence.
#include "models/conversation.h"
#include "state/account/account.h"
#include "state/call_glue.h"
#include "state/groups/group_book.h"
#include "state/media/media_vault.h"
#include "state/media/story_feed.h"
#include "state/messaging/conversation_book.h"
#include "state/messaging/own_devices.h"
#include "state/messaging_fixture.h"

#include "app/app_scope.h"
#include "app/navigator.h"
#include "app/root_state.h"
#include "app/sheet_host.h"
#include "l10n/l10n.h"
#include "screens/calls/calls_screen.h"
#include "screens/chats/add_contact_sheet.h"
#include "screens/chats/chat_list_screen.h"
#include "screens/chats/chat_row_actions.h"
#include "screens/chats/create_group_screen.h"
#include "screens/chats/files_screen.h"
#include "screens/conversation/attach_sheet.h"
#include "screens/conversation/block_sheet.h"
#include "screens/conversation/chat_search.h"
#include "screens/conversation/conversation_actions.h"
#include "screens/conversation/conversation_screen.h"
#include "screens/conversation/group_info_sheets.h"
#include "screens/conversation/safety_number_screen.h"
#include "screens/devices/device_parts.h"
#include "screens/devices/device_removed_screen.h"
#include "screens/devices/devices_screen.h"
#include "screens/devices/link_device_screen.h"
#include "screens/devices/link_models.h"
#include "screens/devices/scan_screen.h"
#include "screens/onboarding/eula_screen.h"
#include "screens/onboarding/lock_screen.h"
#include "screens/onboarding/recovery_phrase_screen.h"
#include "screens/onboarding/tour_screen.h"
#include "screens/onboarding/welcome_screen.h"
#include "screens/root_screens.h"
#include "screens/save_dialog.h"
#include "screens/screen_parts.h"
#include "screens/settings/diagnostics_screen.h"
#include "screens/settings/licences_screen.h"
#include "screens/settings/settings_screen.h"
#include "screens/stories/story_models.h"
#include "screens/stories/story_screens.h"
#include "screens/update_screen.h"
#include "theme/quorvel_theme.h"
#include "widgets/common.h"

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QTextLayout>

using namespace statetest;

namespace {

// Every text a user reads in `root`: labels, buttons with their second lines and tooltips, field hints.
QStringList shownTexts(QWidget* root)
{
    QStringList texts;
    const auto add = [&](const QString& text) {
        if (!text.trimmed().isEmpty())
            texts << text;
    };
    QList<QWidget*> widgets = root->findChildren<QWidget*>();
    widgets.prepend(root);
    for (QWidget* w : widgets) {
        if (!w->isVisibleTo(root))
            continue;
        if (auto* label = qobject_cast<ThemedLabel*>(w))
            add(label->plainText());
        else if (auto* plain = qobject_cast<QLabel*>(w))
            add(plain->text());
        if (auto* button = qobject_cast<QAbstractButton*>(w)) {
            add(button->text());
            add(button->accessibleDescription());
            add(button->toolTip());
        }
        if (auto* field = qobject_cast<QLineEdit*>(w))
            add(field->placeholderText());
        // Painted words.
        if (auto* pillars = qobject_cast<PillarLine*>(w))
            texts << pillars->words();
    }
    return texts;
}

// A text that reads the same in every language: no letters but the brand's, or the brand and its
// version.
bool sameInEveryLanguage(const QString& text)
{
    static const QRegularExpression brandAndVersion(QStringLiteral("^Quorvel [0-9]"));
    if (brandAndVersion.match(text).hasMatch())
        return true;
    QString rest = text;
    rest.remove(QStringLiteral("Quorvel"), Qt::CaseInsensitive);
    // Format names are written the same way in these languages.
    rest.remove(QStringLiteral("GIF"));
    static const QRegularExpression letter(QStringLiteral("\\p{L}"));
    return !letter.match(rest).hasMatch();
}

class LocalisedScreensTest : public MessagingTest {
protected:
    void TearDown() override
    {
        delete window;
        window = nullptr;
        owned.reset();
    }

    void settle()
    {
        for (int i = 0; i < 8; ++i) {
            QApplication::processEvents();
            QTest::qWait(10);
        }
    }

    // A window over `state` in `language` with a navigator whose page is `page`. The language is
    // registered before the page is built into it, or (`switchAfter`) once it shows, in English.
    void open(const QString& language, QWidget* page, bool switchAfter = false)
    {
        delete window;
        window = new QWidget;
        window->resize(720, 1400);
        if (!switchAfter)
            L10n::install(window, language);
        new SnackHost(window);
        AppScope::attach(window, owned->state.get());
        navigator = new Navigator(window);
        navigator->setGeometry(window->rect());
        navigator->push(page, RouteOptions{});
        window->show();
        settle();
        if (switchAfter) {
            L10n::install(window, language);
            settle();
        }
    }
    QWidget* top() const { return navigator->top() ? navigator->top()->page() : nullptr; }

    // The texts of what `build` shows, once in English and once in `language`.
    struct Shown {
        QStringList english;
        QStringList other;
    };
    Shown build(const std::function<QWidget*(const QString& language)>& show, const QString& language)
    {
        Shown shown;
        shown.english = shownTexts(show(QStringLiteral("en")));
        shown.other = shownTexts(show(language));
        return shown;
    }

    void expectNoEnglish(const Shown& shown, const char* screen)
    {
        EXPECT_FALSE(shown.english.isEmpty()) << screen;
        for (const QString& text : shown.other) {
            if (sameInEveryLanguage(text) || names.contains(text))
                continue;
            EXPECT_FALSE(shown.english.contains(text)) << screen << " shows English: " << text.toStdString();
        }
    }

    std::unique_ptr<TestClient> owned;
    QStringList names; // the user's own names and ids, the same in every language
    QWidget* window = nullptr;
    Navigator* navigator = nullptr;
};

TEST_F(LocalisedScreensTest, NoScreenShowsItsEnglishTextsInAnotherLanguage)
{
    owned = joinedClient();
    AppState& state = *owned->state;
    names << state.account().accountId().value_or(QString());
    // The user's own avatar letters, taken from the account id.
    names << names.first().left(1).toUpper() << names.first().left(2).toUpper();
    // A person's chat and a group's, for their action sheets.
    const auto peer = joinedClient();
    const QString person = contact(*owned, *peer);
    ASSERT_FALSE(person.isEmpty());
    const std::optional<Conversation> made
        = state.groups().create(QStringLiteral("Trip"), {accountOf(*peer)});
    ASSERT_TRUE(made);
    const QString group = made->contact.id;
    names << QStringLiteral("::Trip")
          << state.conversations().contactDisplay(conversationWith(*owned, accountOf(*peer))->contact);
    // A found message's own text and its time are the same in every language.
    Message hit;
    hit.id = QStringLiteral("m1");
    hit.text = QStringLiteral("see you at the station");
    hit.time = QDateTime::currentDateTimeUtc();
    names << hit.text << chatsearch::hitTime(hit);
    // One of my own photos: its label and the "You" before its time are worded.
    Message photo = hit;
    photo.text.clear();
    photo.mine = true;
    photo.mediaKind = MediaKind::image;
    // The relay's address, the relay dialog's hint.
    names << state.environment().defaultRelayUrl;
    // One of my own texts, for the actions only a sender has (edit, delete for everyone).
    Message own = hit;
    own.id = QStringLiteral("m2");
    own.mine = true;
    // The group's members are listed by name on a message's info sheet.
    for (const QString& member : made->group->members)
        names << state.groups().senderLabel(member);
    // The root's stand-ins, over a state held in memory.
    MemoryRootState memory;
    // A screen's page (which the window shows first), or what opens over the page.
    const std::vector<std::pair<const char*, std::function<QWidget*(const QString&)>>> screens{
        {"settings",
            [&](const QString& code) {
                open(code, new SettingsScreen(state, true));
                return top();
            }},
        {"settings, language switched while open",
            [&](const QString& code) {
                open(code, new SettingsScreen(state, true), true);
                return top();
            }},
        {"handle dialog",
            [&](const QString& code) {
                auto* settings = new SettingsScreen(state, true);
                open(code, settings);
                settings->editHandle();
                settle();
                return top();
            }},
        {"relay URL dialog",
            [&](const QString& code) {
                auto* settings = new SettingsScreen(state, true);
                open(code, settings);
                settings->editRelayUrl();
                settle();
                return top();
            }},
        {"recovery phrase",
            [&](const QString& code) {
                // The words themselves are the phrase, in every language.
                const QStringList& words = state.account().mnemonicWords();
                for (int i = 0; i < words.size(); ++i)
                    names << QStringLiteral("%1. %2").arg(i + 1).arg(words[i]);
                auto* settings = new SettingsScreen(state, true);
                open(code, settings);
                settings->showRecoveryPhrase();
                settle();
                return top();
            }},
        {"identity deletion from settings",
            [&](const QString& code) {
                auto* settings = new SettingsScreen(state, true);
                open(code, settings);
                settings->row(QStringLiteral("deleteIdentity"))->click();
                settle();
                return top();
            }},
        {"sample chats dialog",
            [&](const QString& code) {
                auto* settings = new SettingsScreen(state, true);
                open(code, settings);
                // A tap on the row, as the user makes it: the dialog opens over the page.
                settings->row(QStringLiteral("sampleChats"))->click();
                settle();
                return top();
            }},
        {"profile picture sheet",
            [&](const QString& code) {
                auto* settings = new SettingsScreen(state, true);
                open(code, settings);
                settings->editProfilePicture();
                settle();
                return top();
            }},
        {"files tab",
            [&](const QString& code) {
                open(code, new FilesScreen(state));
                return top();
            }},
        {"add-contact sheet",
            [&](const QString& code) {
                open(code, new QWidget);
                addcontact::showAddContactSheet(top(), state);
                settle();
                return top();
            }},
        {"share invite menu",
            [&](const QString& code) {
                open(code, new QWidget);
                addcontact::showAddContactSheet(top(), state);
                settle();
                top()->findChild<QAbstractButton*>(QStringLiteral("Share invite"))->click();
                settle();
                return top();
            }},
        {"compose menu",
            [&](const QString& code) {
                open(code, new QWidget);
                chatrowactions::showComposeMenu(top());
                settle();
                return top();
            }},
        {"attach sheet",
            [&](const QString& code) {
                open(code, attach::attachSheetContent(true, L10n(code)));
                return top();
            }},
        {"sticker sheet",
            [&](const QString& code) {
                open(code, attach::stickerSheetContent());
                return top();
            }},
        {"licences",
            [&](const QString& code) {
                open(code, new LicencesScreen);
                return top();
            }},
        {"chat actions",
            [&](const QString& code) {
                open(code, new QWidget);
                chatrowactions::showActions(top(), state, person, false, false);
                settle();
                return top();
            }},
        {"group actions",
            [&](const QString& code) {
                open(code, new QWidget);
                groupsheets::showGroupActions(top(), state, group);
                settle();
                return top();
            }},
        {"group info",
            [&](const QString& code) {
                open(code, new QWidget);
                groupsheets::showGroupInfo(top(), state, group);
                settle();
                return top();
            }},
        {"chat list",
            [&](const QString& code) {
                open(code, new ChatsScreen(state));
                return top();
            }},
        {"chat list, language switched while open",
            [&](const QString& code) {
                open(code, new ChatsScreen(state), true);
                return top();
            }},
        {"chat export",
            [&](const QString& code) {
                open(code, new QWidget);
                chatrowactions::showExport(top(), state, person);
                settle();
                return top();
            }},
        {"linked devices",
            [&](const QString& code) {
                // A device's own label (its system and host) is a name.
                for (const Json& record : state.devices().myDevices())
                    names << linking::deviceRow(record, std::nullopt).label;
                open(code, new DevicesScreen(state));
                return top();
            }},
        {"diagnostics",
            [&](const QString& code) {
                open(code, new DiagnosticsScreen(state));
                return top();
            }},
        {"story composer",
            [&](const QString& code) {
                open(code, new QWidget);
                showStoryComposer(top(), state);
                settle();
                return top();
            }},
        {"chat search",
            [&](const QString& code) {
                open(code, new QWidget);
                chatsearch::showSearchSheet(top(), state, person);
                settle();
                return top();
            }},
        {"chat search without matches",
            [&](const QString& code) {
                open(code, new QWidget);
                chatsearch::showSearchSheet(top(), state, person);
                settle();
                auto* field = top()->findChild<QLineEdit*>(QStringLiteral("searchField"));
                field->setText(QStringLiteral("zqxjv"));
                QWidget* none = top()->findChild<QWidget*>(QStringLiteral("noMatches"));
                [&] { QTRY_VERIFY_WITH_TIMEOUT(none->isVisibleTo(top()), 20000); }();
                return top();
            }},
        {"chat search hit",
            [&](const QString& code) {
                open(code, new QWidget);
                chatsearch::showSearchHit(top(), top(), hit);
                settle();
                return top();
            }},
        {"chat search photo hit",
            [&](const QString& code) {
                open(code, new QWidget);
                chatsearch::showSearchHit(top(), top(), photo);
                settle();
                return top();
            }},
        {"forward sheet",
            [&](const QString& code) {
                open(code, new QWidget);
                MessageActions(top(), state, person, {}).forwardPicker(hit);
                settle();
                return top();
            }},
        {"tour",
            [&](const QString& code) {
                open(code, new TourOverlay(state.account()));
                return top();
            }},
        {"tour's last slide, language switched while open",
            [&](const QString& code) {
                auto* tour = new TourOverlay(state.account());
                open(code, tour, true);
                for (int i = 1; i < int(tourSlides().size()); ++i)
                    tour->next();
                return top();
            }},
        {"lock screen",
            [&](const QString& code) {
                open(code, new LockScreen(state));
                return top();
            }},
        {"lock screen with the phrase",
            [&](const QString& code) {
                auto* lock = new LockScreen(state);
                open(code, lock, true);
                lock->enterPhraseMode();
                settle();
                return top();
            }},
        {"welcome",
            [&](const QString& code) {
                // The link button keeps its fixed label in every language.
                names << QString::fromUtf8(WelcomeScreen::kLinkLabel);
                open(code, new WelcomeScreen(state));
                return top();
            }},
        {"recovery phrase screen",
            [&](const QString& code) {
                open(code, new RecoveryPhraseScreen(state));
                return top();
            }},
        {"update required",
            [&](const QString& code) {
                open(code, new UpdateScreen);
                return top();
            }},
        {"new group",
            [&](const QString& code) {
                open(code, new CreateGroupScreen(state));
                return top();
            }},
        {"message actions",
            [&](const QString& code) {
                open(code, new QWidget);
                MessageActions(top(), state, person, {}).showSheet(own);
                settle();
                return top();
            }},
        {"edit message",
            [&](const QString& code) {
                open(code, new QWidget);
                MessageActions(top(), state, person, {}).editDialog(own);
                settle();
                return top();
            }},
        {"message info",
            [&](const QString& code) {
                open(code, new QWidget);
                MessageActions(top(), state, group, {}).messageInfo(own);
                settle();
                return top();
            }},
        {"contact scanner",
            [&](const QString& code) {
                open(code, new ScanScreen(state));
                return top();
            }},
        {"link scanner",
            [&](const QString& code) {
                open(code, new LinkScanScreen(state));
                return top();
            }},
        {"link scanner's question",
            [&](const QString& code) {
                auto* scanner = new LinkScanScreen(state);
                open(code, scanner);
                // The question's texts, shown as they are once a code was read.
                top()->findChild<QWidget*>(QStringLiteral("matchQuestion"))->show();
                return top();
            }},
        {"link this device",
            [&](const QString& code) {
                open(code, new LinkDeviceScreen(state));
                // The short code both devices show is the same in every language.
                names << state.devices().linkFingerprint().value_or(QString());
                return top();
            }},
        {"device removed",
            [&](const QString& code) {
                open(code, new DeviceRemovedScreen(state));
                return top();
            }},
        {"safety number",
            [&](const QString& code) {
                open(code, new SafetyNumberScreen(state, person));
                return top();
            }},
        {"block sheet",
            [&](const QString& code) {
                open(code, new QWidget);
                showBlockSheet(top(), state, accountOf(*peer));
                settle();
                return top();
            }},
        {"stand-in terms",
            [&](const QString& code) {
                open(code, defaultRootScreens().eula(memory));
                return top();
            }},
        {"stand-in lock",
            [&](const QString& code) {
                open(code, defaultRootScreens().lock(memory));
                return top();
            }},
        {"identity deletion",
            [&](const QString& code) {
                open(code, new QWidget);
                chatrowactions::confirmWipe(top(), state);
                settle();
                return top();
            }},
    };
    for (const QString& language : {QStringLiteral("ar"), QStringLiteral("hi")}) {
        for (const auto& [name, show] : screens) {
            SCOPED_TRACE(language.toStdString() + " " + name);
            expectNoEnglish(build(show, language), name);
        }
    }
}

// Whether the first number in `text` stands to the left of its first letter when the line is laid
// out right to left: so an Arabic count reads, and so an English "2 members" would not.
bool numberLeftOfWords(const QString& text)
{
    static const QRegularExpression digit(QStringLiteral("\\d"));
    static const QRegularExpression letter(QStringLiteral("\\p{L}"));
    const qsizetype number = text.indexOf(digit);
    const qsizetype word = text.indexOf(letter);
    if (number < 0 || word < 0)
        return false;
    QTextLayout layout(text, QApplication::font());
    QTextOption option;
    option.setTextDirection(Qt::RightToLeft);
    layout.setTextOption(option);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    line.setLineWidth(4000);
    layout.endLayout();
    // The left edge of each character as placed on the line.
    const auto left
        = [&](qsizetype at) { return std::min(line.cursorToX(int(at)), line.cursorToX(int(at + 1))); };
    return left(number) < left(word);
}

TEST_F(LocalisedScreensTest, TheGroupsMemberCountReadsRightToLeftInArabic)
{
    owned = joinedClient();
    AppState& state = *owned->state;
    const auto peer = joinedClient();
    ASSERT_FALSE(contact(*owned, *peer).isEmpty());
    const std::optional<Conversation> made
        = state.groups().create(QStringLiteral("Lunch"), {accountOf(*peer)});
    ASSERT_TRUE(made);
    const QString group = made->contact.id;
    const QString arabic = L10n(QStringLiteral("ar")).count("members", 2);
    ASSERT_TRUE(numberLeftOfWords(arabic));
    ASSERT_FALSE(numberLeftOfWords(QStringLiteral("2 members")));

    // The conversation's header, built before its window and shown in Arabic.
    open(QStringLiteral("ar"), new ChatDetailScreen(state, group));
    auto* screen = qobject_cast<ChatDetailScreen*>(top());
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(screen->layoutDirection(), Qt::RightToLeft);
    EXPECT_EQ(screen->statusText(), arabic);
    EXPECT_TRUE(numberLeftOfWords(screen->statusText())) << screen->statusText().toStdString();

    // The group's info sheet, built before it joins the window.
    open(QStringLiteral("ar"), new QWidget);
    ASSERT_NE(groupsheets::showGroupInfo(top(), state, group), nullptr);
    settle();
    auto* members = top()->findChild<ThemedLabel*>(QStringLiteral("membersLine"));
    ASSERT_NE(members, nullptr);
    EXPECT_TRUE(members->plainText().startsWith(arabic)) << members->plainText().toStdString();
    EXPECT_TRUE(numberLeftOfWords(members->plainText())) << members->plainText().toStdString();
    EXPECT_EQ(members->layoutDirection(), Qt::RightToLeft);
    EXPECT_TRUE(members->alignment() & Qt::AlignRight);
}

// The file dialog that picks a backup is titled in the reader's language, and the sample chats'
// snack once they are loaded is worded too.
TEST_F(LocalisedScreensTest, TheBackupFileDialogAndTheSampleChatsSnackReadInTheReadersLanguage)
{
    owned = joinedClient();
    AppState& state = *owned->state;
    QStringList titles;
    savedialog::setOpenHandler([&](QWidget*, const QString& title, const QString&, auto chosen) {
        titles << title;
        chosen(std::nullopt);
    });
    const auto restoreOpener = qScopeGuard([] { savedialog::setOpenHandler(nullptr); });
    for (const QString& code : {QStringLiteral("en"), QStringLiteral("ar")}) {
        auto* settings = new SettingsScreen(state, true);
        open(code, settings);
        settings->row(QStringLiteral("restoreBackup"))->click();
        settle();
    }
    EXPECT_EQ(titles,
        (QStringList{QStringLiteral("Restore from backup"), L10n(QStringLiteral("ar")).t("restore_backup")}));
    EXPECT_NE(titles.value(1), titles.value(0));

    auto* settings = new SettingsScreen(state, true);
    open(QStringLiteral("hi"), settings);
    settings->row(QStringLiteral("sampleChats"))->click();
    settle();
    auto* show = top()->findChild<QAbstractButton*>(QStringLiteral("confirmButton"));
    ASSERT_NE(show, nullptr);
    EXPECT_EQ(show->text(), L10n(QStringLiteral("hi")).t("sample_chats_show"));
    show->click();
    SnackHost* host = SnackHost::of(navigator);
    ASSERT_NE(host, nullptr);
    const auto snack = [&] { return host->current() ? host->current()->text() : QString(); };
    ASSERT_TRUE(QTest::qWaitFor([&] { return !snack().isEmpty(); }, 20000));
    EXPECT_TRUE(state.conversations().demoChatsShown());
    EXPECT_EQ(snack(), L10n(QStringLiteral("hi")).t("sample_chats_loaded"));
}

// The own story's footer is worded in the viewer's language when it opens and again when a change of
// the stories (a view, a reaction) rewords it while open.
TEST_F(LocalisedScreensTest, TheOwnStorysFooterStaysInTheReadersLanguageAsViewsArrive)
{
    owned = joinedClient();
    AppState& state = *owned->state;
    awaitTask(state.stories().postText(QStringLiteral("mine")));
    ASSERT_EQ(state.stories().mine().size(), 1);
    open(QStringLiteral("ar"), new QWidget);
    StoryViewer* viewer = StoryViewer::open(top(), state, QString());
    ASSERT_NE(viewer, nullptr);
    settle();
    auto* views = viewer->findChild<QLabel*>(QStringLiteral("storyViews"));
    ASSERT_NE(views, nullptr);
    const QString arabic = storyview::footerText(state.stories().mine().first(), L10n(QStringLiteral("ar")));
    ASSERT_NE(arabic, storyview::footerText(state.stories().mine().first()));
    EXPECT_EQ(views->text(), arabic);
    state.changes().post(ChangeKind::stories);
    state.changes().deliverNow();
    settle();
    EXPECT_EQ(views->text(), arabic);
    EXPECT_EQ(viewer->footerText(), arabic);
}

// Why a forward did not happen is said in the reader's language.
TEST_F(LocalisedScreensTest, TheForwardSheetsAnswerReadsInTheReadersLanguage)
{
    owned = joinedClient();
    AppState& state = *owned->state;
    const auto peer = joinedClient();
    const QString person = contact(*owned, *peer);
    ASSERT_FALSE(person.isEmpty());
    Message deleted(QStringLiteral("m1"), QStringLiteral("gone"), false, QDateTime::currentDateTimeUtc());
    deleted.deleted = true;
    open(QStringLiteral("ar"), new QWidget);
    ASSERT_NE(MessageActions(top(), state, person, {}).forwardPicker(deleted), nullptr);
    settle();
    const QString name
        = state.conversations().contactDisplay(conversationWith(*owned, accountOf(*peer))->contact);
    auto* target = top()->findChild<QAbstractButton*>(name);
    ASSERT_NE(target, nullptr);
    target->click();
    SnackHost* host = SnackHost::of(navigator);
    ASSERT_NE(host, nullptr);
    const auto snack = [&] { return host->current() ? host->current()->text() : QString(); };
    ASSERT_TRUE(QTest::qWaitFor([&] { return !snack().isEmpty(); }, 20000));
    EXPECT_EQ(snack(), L10n(QStringLiteral("ar")).t("st_forward_not_media"));
}

// The dialogs that save a copy of a file, from the files tab and from a conversation, are titled in
// the reader's language.
TEST_F(LocalisedScreensTest, TheSaveDialogsAreTitledInTheReadersLanguage)
{
    owned = joinedClient();
    AppState& state = *owned->state;
    const auto peer = joinedClient();
    const QString person = contact(*owned, *peer);
    ASSERT_FALSE(person.isEmpty());
    awaitTask(state.media().sendFile(person, QByteArray("quarterly numbers"),
        QStringLiteral("application/pdf"), QStringLiteral("report.pdf")));
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("note.txt"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("note");
    file.close();
    const auto dialogTitle = [&] {
        QFileDialog* dialog = nullptr;
        const bool shown
            = QTest::qWaitFor([&] { return (dialog = window->findChild<QFileDialog*>()) != nullptr; }, 20000);
        const QString title = shown ? dialog->windowTitle() : QString();
        if (dialog)
            dialog->close();
        settle();
        return title;
    };
    for (const QString& code : {QStringLiteral("ar"), QStringLiteral("hi")}) {
        SCOPED_TRACE(code.toStdString());
        const L10n l10n(code);
        auto* tab = new FilesScreen(state);
        open(code, tab);
        ASSERT_TRUE(QTest::qWaitFor([&] { return tab->indexArrived(); }, 20000));
        tab->chipButton(filestab::Chip::files)->click();
        settle();
        ASSERT_EQ(tab->rows()->model()->rowCount(), 1);
        tab->openRow(0);
        const QString fileTitle = dialogTitle();
        EXPECT_EQ(fileTitle, l10n.t("file_save"));
        EXPECT_NE(fileTitle, u"Save file");

        open(code, new QWidget);
        savedialog::saveCopy(top(), path, QStringLiteral("note.txt"), [](std::optional<QString>) {});
        const QString copyTitle = dialogTitle();
        EXPECT_EQ(copyTitle, l10n.t("dialog_save"));
        EXPECT_NE(copyTitle, u"Save");
    }
}

// Both scanners say in the reader's language that the clipboard held no code they read.
TEST_F(LocalisedScreensTest, TheScannersSayInTheReadersLanguageThatThePasteHeldNoCode)
{
    owned = joinedClient();
    AppState& state = *owned->state;
    QApplication::clipboard()->setText(QStringLiteral("not a code"));
    const L10n hindi(QStringLiteral("hi"));
    const std::function<ScanPage*()> pages[]
        = {[&] { return new ScanScreen(state); }, [&] { return new LinkScanScreen(state); }};
    for (const auto& make : pages) {
        ScanPage* page = make();
        open(QStringLiteral("hi"), page);
        page->pasteFromClipboard();
        SnackHost* host = SnackHost::of(navigator);
        ASSERT_NE(host, nullptr);
        ASSERT_NE(host->current(), nullptr) << page->objectName().toStdString();
        EXPECT_EQ(host->current()->text(), hindi.t("scan_paste_nothing")) << page->objectName().toStdString();
    }
}

// The add-contact sheet's refusals read in the reader's language: a text that is no invite, and the
// state's refusal of the user's own id.
TEST_F(LocalisedScreensTest, TheAddContactSheetsRefusalsReadInTheReadersLanguage)
{
    owned = joinedClient();
    AppState& state = *owned->state;
    const L10n arabic(QStringLiteral("ar"));
    open(arabic.languageCode(), new QWidget);
    addcontact::showAddContactSheet(top(), state);
    settle();
    auto* sheet = top()->findChild<AddContactSheet*>();
    ASSERT_NE(sheet, nullptr);
    SnackHost* host = SnackHost::of(navigator);
    ASSERT_NE(host, nullptr);
    const auto snack = [&] { return host->current() ? host->current()->text() : QString(); };
    const struct {
        QString typed;
        const char* key;
    } cases[] = {
        {QStringLiteral("ava please"), "add_not_invite"},
        {state.account().accountId().value_or(QString()), "st_own_id"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        sheet->handleField()->setText(c.typed);
        sheet->findChild<QAbstractButton*>(QStringLiteral("addContact"))->click();
        ASSERT_TRUE(QTest::qWaitFor([&] { return snack() == arabic.t(c.key); }, 20000))
            << snack().toStdString();
        EXPECT_NE(snack(), L10n().t(c.key));
    }
}

// A save from the files tab whose copy fails keeps the file the user already had at the target and
// says, in the reader's language, that nothing was saved.
TEST_F(LocalisedScreensTest, AFailedSaveFromTheFilesTabKeepsTheTargetAndSaysSo)
{
    owned = joinedClient();
    AppState& state = *owned->state;
    const auto peer = joinedClient();
    const QString person = contact(*owned, *peer);
    ASSERT_FALSE(person.isEmpty());
    awaitTask(state.media().sendFile(person, QByteArray("quarterly numbers"),
        QStringLiteral("application/pdf"), QStringLiteral("report.pdf")));
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString target = folder.filePath(QStringLiteral("report.pdf"));
    QFile existing(target);
    ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
    existing.write("the user's own report");
    existing.close();

    auto* tab = new FilesScreen(state);
    open(QStringLiteral("ar"), tab);
    ASSERT_TRUE(QTest::qWaitFor([&] { return tab->indexArrived(); }, 20000));
    tab->chipButton(filestab::Chip::files)->click();
    settle();
    ASSERT_EQ(tab->rows()->model()->rowCount(), 1);
    tab->openRow(0);
    QFileDialog* dialog = nullptr;
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return (dialog = window->findChild<QFileDialog*>()) != nullptr; }, 20000));
    // The plaintext copy the dialog was to save is gone before the user picks the target.
    const std::optional<QString> tmp = state.media().tmpDir();
    ASSERT_TRUE(tmp);
    for (const QFileInfo& file : QDir(*tmp).entryInfoList(QDir::Files))
        ASSERT_TRUE(QFile::remove(file.filePath()));
    Q_EMIT dialog->fileSelected(target);
    dialog->close();
    settle();

    ASSERT_TRUE(existing.open(QIODevice::ReadOnly));
    EXPECT_EQ(existing.readAll(), QByteArray("the user's own report"));
    SnackHost* host = SnackHost::of(navigator);
    ASSERT_NE(host, nullptr);
    ASSERT_NE(host->current(), nullptr);
    EXPECT_EQ(host->current()->text(), L10n(QStringLiteral("ar")).t("st_forward_not_saved"));
}

TEST_F(LocalisedScreensTest, ComposeTilesCarryTheirSubtitles)
{
    owned = joinedClient();
    open(QStringLiteral("en"), new QWidget);
    chatrowactions::showComposeMenu(top());
    settle();
    auto* group = top()->findChild<QAbstractButton*>(QStringLiteral("New group"));
    auto* contact = top()->findChild<QAbstractButton*>(QStringLiteral("Add contact"));
    ASSERT_NE(group, nullptr);
    ASSERT_NE(contact, nullptr);
    EXPECT_EQ(group->text(), u"New group");
    EXPECT_EQ(group->accessibleDescription(), u"End-to-end encrypted \u00b7 up to 32");
    EXPECT_EQ(contact->text(), u"Add contact");
    EXPECT_EQ(contact->accessibleDescription(), u"Pair by QR, link or Account ID");
    // The second line has room: the tile is taller than one without.
    EXPECT_GT(group->height(), 52);
}

TEST_F(LocalisedScreensTest, TheLicencesRowOpensEveryLinkedLibraryWithItsText)
{
    owned = joinedClient();
    open(QStringLiteral("en"), new SettingsScreen(*owned->state, true));
    auto* row = top()->findChild<SettingsRow*>(QStringLiteral("licences"));
    ASSERT_NE(row, nullptr);
    if (auto* list = top()->findChild<ScrollColumn*>(QStringLiteral("settingsList")))
        list->ensureWidgetVisible(row);
    QTest::mouseClick(row, Qt::LeftButton);
    settle();
    auto* page = qobject_cast<LicencesScreen*>(top());
    ASSERT_NE(page, nullptr);
    const QList<licences::Licence>& all = licences::linked();
    ASSERT_EQ(page->libraries()->count(), all.size());
    for (int i = 0; i < page->libraries()->count(); ++i) {
        page->libraries()->setCurrentRow(i);
        EXPECT_EQ(page->text()->toPlainText(), all[i].text) << all[i].name.toStdString();
    }
}

} // namespace

// What a click brings up reads in the reader's language too: the count of clicks left on the version,
// the identity deletion's question laid out right to left, and a call's time and length in the call
// history.
TEST_F(LocalisedScreensTest, WhatAClickBringsUpReadsInTheReadersLanguage)
{
    owned = joinedClient();
    AppState& state = *owned->state;
    const L10n arabic(QStringLiteral("ar"));
    auto* settings = new SettingsScreen(state, true);
    open(QStringLiteral("ar"), settings);
    SnackHost* host = SnackHost::of(navigator);
    ASSERT_NE(host, nullptr);
    const auto snack = [&] { return host->current() ? host->current()->text() : QString(); };
    for (int i = 0; i < 4; ++i)
        QTest::mouseClick(settings->row(QStringLiteral("version")), Qt::LeftButton);
    EXPECT_EQ(snack(), arabic.count("devtools_remaining", 3));
    EXPECT_FALSE(snack().contains(QStringLiteral("unlock"))) << snack().toStdString();

    QTest::mouseClick(settings->row(QStringLiteral("deleteIdentity")), Qt::LeftButton);
    settle();
    auto* title = top()->findChild<QLabel*>(QStringLiteral("dialogTitle"));
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->text(), arabic.t("delete_confirm_title"));
    EXPECT_EQ(title->layoutDirection(), Qt::RightToLeft);
    auto* keep = top()->findChild<QAbstractButton*>(QStringLiteral("cancelButton"));
    ASSERT_NE(keep, nullptr);
    EXPECT_EQ(keep->text(), arabic.t("cancel"));
    keep->click();
    settle();

    // A call of 75 seconds, answered: its line has no English word or unit in it.
    CallSession answered;
    answered.peer = QStringLiteral("fedcba9876543210");
    answered.connectedAt = owned->clock.nowMs() - 75'000;
    state.calls().recordCall(answered, CallEndReason::hangup, 75);
    auto* tab = new CallsScreen(state);
    open(QStringLiteral("ar"), tab);
    ASSERT_TRUE(QTest::qWaitFor([&] { return tab->rows().size() == 1; }, 20000));
    const QString line = tab->rows().first()->lineText();
    static const QRegularExpression latin(QStringLiteral("[A-Za-z]"));
    EXPECT_FALSE(latin.match(line).hasMatch()) << line.toStdString();
    EXPECT_TRUE(line.endsWith(arabic.t("calllog_duration_minutes").arg(1).arg(15))) << line.toStdString();
}

// Texts from outside a right-to-left row keep to its side: the version in About stands at the right
// like the words around it, a call's name is drawn against the row's right edge, and a device's
// line in Arabic keeps its joined letters (the interface's font, not a monospace one).
TEST_F(LocalisedScreensTest, RightToLeftRowsKeepOutsideTextsOnTheirSide)
{
    owned = joinedClient();
    AppState& state = *owned->state;
    auto* settings = new SettingsScreen(state, true);
    open(QStringLiteral("ar"), settings);
    SettingsRow* version = settings->row(QStringLiteral("version"));
    ASSERT_NE(version, nullptr);
    ThemedLabel* versionTitle = nullptr;
    for (ThemedLabel* label : version->findChildren<ThemedLabel*>()) {
        if (label->plainText() == version->title())
            versionTitle = label;
    }
    ASSERT_NE(versionTitle, nullptr);
    EXPECT_EQ(
        versionTitle->alignment() & (Qt::AlignRight | Qt::AlignAbsolute), Qt::AlignRight | Qt::AlignAbsolute);

    // A stranger's call, its row drawn in Arabic: the name's ink ends at the text's right edge.
    CallLogEntry entry;
    entry.peer = QStringLiteral("fedcba9876543210");
    entry.connected = true;
    entry.duration = 14;
    entry.ts = owned->clock.nowMs();
    open(QStringLiteral("ar"), new QWidget);
    auto* row = new CallRow(state, entry, &owned->clock, top());
    row->setGeometry(0, 0, 420, 70);
    row->show();
    settle();
    QImage picture(row->size(), QImage::Format_ARGB32);
    picture.fill(Qt::transparent);
    row->render(&picture, QPoint(), QRegion(), QWidget::DrawChildren);
    // The name's band, between the kind glyph at the left and the avatar at the right.
    int leftmost = picture.width();
    int rightmost = -1;
    for (int y = 14; y < 32; ++y) {
        for (int x = 60; x < picture.width() - 80; ++x) {
            if (qAlpha(picture.pixel(x, y)) > 100) {
                leftmost = std::min(leftmost, x);
                rightmost = std::max(rightmost, x);
            }
        }
    }
    ASSERT_GE(rightmost, 0);
    EXPECT_GT(rightmost, picture.width() - 130) << rightmost;
    EXPECT_GT(leftmost, picture.width() / 3) << leftmost;

    const QString arabicLine = L10n(QStringLiteral("ar")).t("devices_primary_id").arg(QStringLiteral("3f2a"));
    EXPECT_EQ(deviceparts::idLineFont(arabicLine, 12).family(), quorvelFont(12).family());
    EXPECT_EQ(deviceparts::idLineFont(QStringLiteral("Primary \u00b7 id 3f2a"), 12).family(),
        deviceparts::monoFont(12).family());
}

// The pickers open in the user's own folder for the kind (pictures for a photo, documents for a file),
// never in the folder the program was started from.
TEST_F(LocalisedScreensTest, FilePickersStartInTheUsersFolderForTheKind)
{
    owned = joinedClient();
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    ASSERT_TRUE(QDir(home.path()).mkpath(QStringLiteral("Pictures")));
    ASSERT_TRUE(QDir(home.path()).mkpath(QStringLiteral("Documents")));
    const QByteArray oldHome = qgetenv("HOME");
    const QByteArray oldConfig = qgetenv("XDG_CONFIG_HOME");
    qputenv("HOME", home.path().toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", home.filePath(QStringLiteral("config")).toLocal8Bit());
    const auto restore = qScopeGuard([&] {
        qputenv("HOME", oldHome);
        if (oldConfig.isNull())
            qunsetenv("XDG_CONFIG_HOME");
        else
            qputenv("XDG_CONFIG_HOME", oldConfig);
    });
    const attach::Services services = attach::desktopServices();
    const auto startedIn = [&](const std::function<void(QWidget*)>& pick) {
        open(QStringLiteral("en"), new QWidget);
        pick(top());
        QFileDialog* dialog = nullptr;
        const bool shown
            = QTest::qWaitFor([&] { return (dialog = window->findChild<QFileDialog*>()) != nullptr; }, 20000);
        const QString folder = shown ? dialog->directory().absolutePath() : QString();
        if (dialog)
            dialog->close();
        settle();
        return folder;
    };
    EXPECT_EQ(startedIn([&](QWidget* at) { services.pickMedia(at, [](auto) {}); }),
        QDir(home.filePath(QStringLiteral("Pictures"))).absolutePath());
    EXPECT_EQ(startedIn([&](QWidget* at) { services.pickFiles(at, {}, [](auto) {}); }),
        QDir(home.filePath(QStringLiteral("Documents"))).absolutePath());
}
