#include "core/codec.h"

#include <gtest/gtest.h>

using namespace codec;

TEST(Codec, Base64RoundTripsAndPads)
{
    // RFC 4648 test vectors.
    const std::pair<const char*, const char*> cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="},
        {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
    for (const auto& [plain, encoded] : cases) {
        EXPECT_EQ(base64(QByteArray(plain)), QString::fromLatin1(encoded));
        EXPECT_EQ(fromBase64(QString::fromLatin1(encoded)), QByteArray(plain));
    }
    const QByteArray all = [] {
        QByteArray b;
        for (int i = 0; i < 256; ++i)
            b.append(char(i));
        return b;
    }();
    EXPECT_EQ(fromBase64(base64(all)), all);
    EXPECT_EQ(fromBase64Url(base64Url(all)), all);
    EXPECT_FALSE(base64Url(all).contains(QLatin1Char('=')));
    EXPECT_EQ(base64Url(QByteArray("\xfb\xff", 2)), QStringLiteral("-_8"));
    // Every length and tail, every byte value in every position of a group: as Qt's own encoder.
    for (qsizetype n = 0; n <= all.size(); ++n) {
        const QByteArray bytes = all.left(n) + all.right(n);
        EXPECT_EQ(base64(bytes), QString::fromLatin1(bytes.toBase64())) << n;
        EXPECT_EQ(base64Url(bytes),
            QString::fromLatin1(
                bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)))
            << n;
    }
}

TEST(Codec, DecodingRefusesAnythingNonCanonical)
{
    const char* badBase64[]
        = {"Zg", "Zg=", "Zm9v=", "Z===", "Zm 9v", "Zm9v\n", "-_8=", "Zh==", "====", "Zm9vYmFy!"};
    for (const char* text : badBase64) {
        EXPECT_FALSE(tryFromBase64(QString::fromLatin1(text))) << text;
        EXPECT_THROW(fromBase64(QString::fromLatin1(text)), CodecError) << text;
    }
    const char* badBase64Url[] = {"Zg==", "+/8", "Z", "Zh"};
    for (const char* text : badBase64Url)
        EXPECT_THROW(fromBase64Url(QString::fromLatin1(text)), CodecError) << text;
    EXPECT_THROW(fromBase64(QStringLiteral("Zm9v\u00e9A==")), CodecError);
}

TEST(Codec, DecodingTakesExactlyTheCanonicalTexts)
{
    // Every byte value at every place of every length's text, in whole groups and in the last one: a
    // text is taken exactly when some bytes encode to it, and then as those bytes; the UTF-8 path
    // answers as the text path.
    QByteArray bytes;
    for (int i = 0; i < 13; ++i)
        bytes.append(char(i * 37 + 11));
    for (qsizetype n = 0; n <= bytes.size(); ++n) {
        const QString text = base64(bytes.left(n));
        const QString textUrl = base64Url(bytes.left(n));
        for (qsizetype at = 0; at < text.size(); ++at) {
            for (int ch = 1; ch < 256; ++ch) {
                QString mangled = text;
                mangled[at] = QChar(ch);
                const std::optional<QByteArray> got = tryFromBase64(mangled);
                const QByteArray lenient = QByteArray::fromBase64(mangled.toLatin1());
                const bool canonical = base64(lenient) == mangled;
                ASSERT_EQ(got.has_value(), canonical) << mangled.toStdString();
                if (got) {
                    EXPECT_EQ(*got, lenient);
                }
                EXPECT_EQ(tryFromBase64Utf8(mangled.toStdString()), got) << mangled.toStdString();
                if (at >= textUrl.size())
                    continue;
                QString mangledUrl = textUrl;
                mangledUrl[at] = QChar(ch);
                const std::optional<QByteArray> gotUrl = tryFromBase64Url(mangledUrl);
                const QByteArray lenientUrl = QByteArray::fromBase64(
                    mangledUrl.toLatin1(), QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
                ASSERT_EQ(gotUrl.has_value(), base64Url(lenientUrl) == mangledUrl)
                    << mangledUrl.toStdString();
                if (gotUrl) {
                    EXPECT_EQ(*gotUrl, lenientUrl);
                }
            }
        }
    }
}

TEST(Codec, HexIsLowercaseAndStrict)
{
    EXPECT_EQ(hex(QByteArray("\x00\xab\xff", 3)), QStringLiteral("00abff"));
    EXPECT_EQ(fromHex(QStringLiteral("00ABff")), QByteArray("\x00\xab\xff", 3));
    EXPECT_THROW(fromHex(QStringLiteral("abc")), CodecError);
    EXPECT_THROW(fromHex(QStringLiteral("zz")), CodecError);
    EXPECT_EQ(fromHex(QString()), QByteArray());
}
