/*
 * Checks that our cipher, HMAC and random routines can stand in for the library's, first call by
 * call and then through whole encrypted databases. Each test calls install() before anything else
 * and then works through TestSeam, which hands out both sets of routines, each with the context
 * that belongs to it. The choice made by useLibraryRoutines() and the count of fallbacks outlive a
 * single call, so the tests compare the count with its value at their start, and the file test
 * ends with our routines chosen.
 */
#include "data/page_cipher_test_seam.h"

#include "db_test_support.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

using Bytes = std::vector<unsigned char>;

// Gives the same bytes for the same size and seed, so a failing round can be repeated. Seed 1
// starts 131, 138, 145. The i >> 5 term keeps the bytes from repeating every 256: without it byte
// 256 would equal byte 0, with it they differ by 8.
Bytes pattern(size_t size, unsigned seed)
{
    Bytes out(size);
    for (size_t i = 0; i < size; ++i)
        out[i] = static_cast<unsigned char>(seed * 131 + i * 7 + (i >> 5));
    return out;
}

// Seals and opens pages with three keys, each for two pages in a row, in place and not, and HMACs
// them with keys of every length SHA-1 takes in one block, each twice in a row; answers the first
// difference.
std::string compareWithLibrary()
{
    const auto routines = page_cipher::TestSeam::routines();
    const std::array<Bytes, 3> keys = {pattern(32, 1), pattern(32, 2), pattern(32, 3)};
    const std::array<size_t, 3> sizes = {16, 976, 4048};
    // The keys run 0, 0, 1, 1, 2, 2 and then start over, so a routine that keeps a prepared key is
    // tried both with the same key again and with a changed one. Rounds 3, 7 and 11 work in place,
    // with 16, 976 and 4048 bytes, so each size has its turn.
    for (int round = 0; round < 12; ++round) {
        Bytes key = keys[size_t(round / 2) % keys.size()];
        Bytes iv = pattern(16, 10 + unsigned(round));
        const size_t size = sizes[size_t(round) % sizes.size()];
        const bool inPlace = round % 4 == 3;
        // Decryption gets the same plain pattern, not the result of the encryption. That works
        // because each size is a multiple of the 16-byte AES block, and it keeps an error in one
        // direction from hiding one in the other.
        for (int encrypt = 1; encrypt >= 0; --encrypt) {
            Bytes in = pattern(size, 20 + unsigned(round));
            Bytes theirs(size);
            // In place, this copy is both source and destination, while the library still reads
            // the untouched input.
            Bytes ours = inPlace ? in : Bytes(size);
            routines.library.cipher(routines.libraryContext, encrypt, key.data(), 32, iv.data(), in.data(),
                int(size), theirs.data());
            routines.ours.cipher(routines.ourContext, encrypt, key.data(), 32, iv.data(),
                inPlace ? ours.data() : in.data(), int(size), ours.data());
            if (theirs != ours)
                return "cipher, round " + std::to_string(round) + ", encrypt " + std::to_string(encrypt);
        }
    }
    const std::array<int, 5> keySizes = {0, 16, 32, 48, 64};
    const std::array<int, 3> inSizes = {0, 1, 1000};
    // Two rounds in a row share a key, the first with the four-byte number and the second without.
    // Rounds 3 and 9 have neither input nor number, so there the HMAC is of an empty message.
    for (int round = 0; round < 15; ++round) {
        const int keySize = keySizes[size_t(round / 2) % keySizes.size()];
        // The spare byte gives data() real memory to point at even for an empty key; keySize
        // leaves it out. The input below is made the same way.
        Bytes key = pattern(size_t(keySize) + 1, unsigned(round / 2));
        Bytes in = pattern(size_t(inSizes[size_t(round) % inSizes.size()]) + 1, unsigned(round));
        Bytes number = {0, 0, 0, static_cast<unsigned char>(round)};
        const int numberSize = round % 2 == 0 ? 4 : 0;
        const int inSize = int(in.size()) - 1;
        unsigned char theirs[20];
        unsigned char ours[20];
        routines.library.hmac(routines.libraryContext, key.data(), keySize, in.data(), inSize, number.data(),
            numberSize, theirs);
        routines.ours.hmac(
            routines.ourContext, key.data(), keySize, in.data(), inSize, number.data(), numberSize, ours);
        if (std::memcmp(theirs, ours, sizeof ours) != 0)
            return "hmac, round " + std::to_string(round);
    }
    return {};
}

TEST(PageCipher, GivesTheLibrarysBytes)
{
    ASSERT_TRUE(page_cipher::install())
        << "refused: the library's version, table layout or page bytes differ";
    EXPECT_TRUE(page_cipher::status().installed);
    EXPECT_EQ(page_cipher::status().refusal, "");
    const unsigned fallbacksBefore = page_cipher::TestSeam::routines().fallbacks;
    // Later passes meet contexts that have already been used, so state left over from other keys
    // would show as a difference.
    for (int pass = 0; pass < 3; ++pass)
        EXPECT_EQ(compareWithLibrary(), "") << "pass " << pass;
    // Every page went the fast way; none was handed back to the library's routines.
    EXPECT_EQ(page_cipher::TestSeam::routines().fallbacks, fallbacksBefore);
}

// HMAC-SHA1 test cases 1 to 7 of RFC 2202 (section 3), for both forms, with the data passed whole and
// split between the two inputs as the library splits a page and its number. Cases 6 and 7 have keys
// longer than SHA-1's block, which ours hands to the library's routine.
TEST(PageCipher, HmacGivesTheRfc2202Digests)
{
    ASSERT_TRUE(page_cipher::install());
    struct Case {
        Bytes key;
        std::string data;
        const char* digest;
    };
    const auto repeat = [](size_t n, unsigned char byte) { return Bytes(n, byte); };
    Bytes counting(25);
    for (size_t i = 0; i < counting.size(); ++i)
        counting[i] = static_cast<unsigned char>(i + 1);
    // The order matters: the failure messages count from 1 and so name the RFC's own case number.
    const Case cases[] = {
        {repeat(20, 0x0b), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
        {{'J', 'e', 'f', 'e'}, "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {repeat(20, 0xaa), std::string(50, '\xdd'), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {counting, std::string(50, '\xcd'), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        {repeat(20, 0x0c), "Test With Truncation", "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
        {repeat(80, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
            "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {repeat(80, 0xaa), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
            "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
    };
    const auto routines = page_cipher::TestSeam::routines();
    const auto hex = [](const unsigned char* bytes) {
        static const char digits[] = "0123456789abcdef";
        std::string out;
        for (int i = 0; i < 20; ++i) {
            out += digits[bytes[i] >> 4];
            out += digits[bytes[i] & 15];
        }
        return out;
    };
    int number = 0;
    for (const Case& c : cases) {
        ++number;
        Bytes key = c.key;
        // The shortest data has eight bytes and splits into four and four, so taking four from the
        // size cannot wrap below zero.
        Bytes data(c.data.begin(), c.data.end());
        // Whole in the first input, then with its last four bytes in the second.
        for (const size_t split : {data.size(), data.size() - 4}) {
            for (const bool ours : {false, true}) {
                SCOPED_TRACE(testing::Message()
                    << "case " << number << ", second input " << data.size() - split << " bytes, "
                    << (ours ? "ours" : "the library's"));
                // Routines and context have to come from the same set, so both are chosen by the
                // same flag.
                const page_cipher::PageRoutines& form = ours ? routines.ours : routines.library;
                unsigned char digest[20] = {};
                EXPECT_EQ(form.hmac(ours ? routines.ourContext : routines.libraryContext, key.data(),
                              int(key.size()), data.data(), int(split), data.data() + split,
                              int(data.size() - split), digest),
                    0);
                EXPECT_EQ(hex(digest), c.digest);
            }
        }
    }
}

TEST(PageCipher, RandomDrawsNeverRepeatAcrossAFork)
{
    ASSERT_TRUE(page_cipher::install());
    const auto routines = page_cipher::TestSeam::routines();
    std::array<unsigned char, 16> first{};
    std::array<unsigned char, 16> second{};
    routines.ours.random(routines.ourContext, first.data(), int(first.size()));
    routines.ours.random(routines.ourContext, second.data(), int(second.size()));
    EXPECT_NE(first, second);
    std::vector<unsigned char> large(300);
    EXPECT_EQ(routines.ours.random(routines.ourContext, large.data(), int(large.size())), 0);

    // A child drawing from the pool it inherited would hand out the parent's next IV.
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, so it neither returns into the test runner nor flushes
    // output buffers copied from the parent.
    if (child == 0) {
        std::array<unsigned char, 16> drawn{};
        routines.ours.random(routines.ourContext, drawn.data(), int(drawn.size()));
        const bool written = ::write(pipeEnds[1], drawn.data(), drawn.size()) == ssize_t(drawn.size());
        ::_exit(written ? 0 : 1);
    }
    ::close(pipeEnds[1]);
    // With the parent's write end closed, a child that dies before writing makes read return 0 and
    // the assertion fail, instead of blocking forever.
    std::array<unsigned char, 16> childDrew{};
    ASSERT_EQ(::read(pipeEnds[0], childDrew.data(), childDrew.size()), ssize_t(childDrew.size()));
    ::close(pipeEnds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // This has to be the parent's first draw after the fork: it is the one that would match the
    // child's if both used up the same inherited bytes.
    std::array<unsigned char, 16> parentDrew{};
    routines.ours.random(routines.ourContext, parentDrew.data(), int(parentDrew.size()));
    EXPECT_NE(childDrew, parentDrew);
}

// A file written by either set of routines reads back with the other, through the write-ahead log and
// after it was folded in; a damaged page is refused by both.
TEST(PageCipher, FilesWrittenOneWayReadTheOther)
{
    ASSERT_TRUE(page_cipher::install());
    const unsigned fallbacksBefore = page_cipher::TestSeam::routines().fallbacks;
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    struct Case {
        bool writtenByLibrary;
        bool foldLog;
    };
    const Case cases[] = {{true, true}, {false, true}, {true, false}, {false, false}};
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
            << "written by the library: " << c.writtenByLibrary << ", log folded: " << c.foldLog);
        const QString path = dir.filePath(QStringLiteral("pages-%1.db").arg(index++));
        const QString rows = QStringLiteral(
            "CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT);"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400)"
            " INSERT INTO t SELECT i, printf('%.*c', 900 + i % 100, char(65 + i % 26)) FROM n;");
        page_cipher::TestSeam::useLibraryRoutines(c.writtenByLibrary);
        if (c.foldLog) {
            dbtest::buildDatabase(path, dbtest::kKey, rows);
        } else {
            // SQLite looks for the log under the database's name with -wal added, so the copy has
            // to be called that to be read at all.
            const QString scratch = dir.filePath(QStringLiteral("scratch-%1.db").arg(index));
            dbtest::copyWithUnfoldedLog(scratch, dbtest::kKey, rows, path, path + "-wal");
        }
        // Reading with the other set keeps an error made alike in writing and reading from
        // cancelling itself out.
        page_cipher::TestSeam::useLibraryRoutines(!c.writtenByLibrary);
        EXPECT_EQ(dbtest::queryColumn(path, dbtest::kKey, QStringLiteral("PRAGMA integrity_check")),
            QStringList{QStringLiteral("ok")});
        // The lengths add up to 400 * 900 plus four runs of 0 to 99, 360000 + 19800 = 379800. The
        // first letters give 400 * 65 + 4930 = 30930.
        EXPECT_EQ(dbtest::queryColumn(path, dbtest::kKey,
                      QStringLiteral("SELECT count(*) || ' ' || sum(length(body)) || ' ' || "
                                     "sum(unicode(substr(body, 1, 1))) FROM t")),
            QStringList{QStringLiteral("400 379800 30930")});
        // count(*) gives one row even for an empty table, so an empty list means that the query
        // failed under the wrong key.
        EXPECT_TRUE(
            dbtest::queryColumn(path, dbtest::kOtherKey, QStringLiteral("SELECT count(*) FROM t")).isEmpty());
    }
    // This is the first case's file, whose log was folded in; a page still in a log would be read
    // from there and hide the damage.
    const QString damaged = dir.filePath(QStringLiteral("pages-0.db"));
    dbtest::damagePage(damaged, 3);
    for (const bool library : {true, false}) {
        page_cipher::TestSeam::useLibraryRoutines(library);
        EXPECT_NE(dbtest::queryColumn(damaged, dbtest::kKey, QStringLiteral("PRAGMA integrity_check")),
            QStringList{QStringLiteral("ok")});
    }
    page_cipher::TestSeam::useLibraryRoutines(false);
    // Neither the wrong key, the damaged page nor the rounds deliberately run on the library's
    // routines may count as fallbacks.
    EXPECT_EQ(page_cipher::TestSeam::routines().fallbacks, fallbacksBefore);
}

} // namespace
