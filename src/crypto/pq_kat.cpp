// The ML-KEM-768 self-test. Structural checks catch a binding that is wired wrongly (sizes,
// determinism, seed use, round trip, implicit rejection); the shipped FIPS 203 vectors catch an
// engine that computes something else. The first failure is the result.
#include "crypto/pq_kat.h"
#include "crypto/pq_kat_internal.h"

#include "core/async.h"
#include "core/json.h"
#include "core/secret.h"

#include <QFile>

#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

pq_kat_internal::Cache& pq_kat_internal::cache()
{
    static Cache instance;
    return instance;
}

namespace {

const QString kCodeOk = QStringLiteral("kat_ok");
const QString kCodeNoVectors = QStringLiteral("kat_novectors");
const QString kCodeFail = QStringLiteral("kat_fail");

struct CheckFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

QByteArray seedOf(int offset)
{
    QByteArray seed(64, '\0');
    for (int i = 0; i < seed.size(); ++i)
        seed[i] = static_cast<char>((i + offset) % 256);
    return seed;
}

void _structural(const MlKemNativeKem& kem)
{
    const QByteArray seed1 = seedOf(0);
    const PqKeyPair pair1 = kem.keygenFromSeed(seed1);
    if (pair1.publicKey.size() != mlkem::kPublicKeyBytes || pair1.secretKey.size() != mlkem::kSecretKeyBytes)
        throw CheckFailure("wrong sizes ek=" + std::to_string(pair1.publicKey.size())
            + " dk=" + std::to_string(pair1.secretKey.size()));

    const PqKeyPair again = kem.keygenFromSeed(seed1);
    if (!constantTimeEquals(again.publicKey, pair1.publicKey)
        || !constantTimeEquals(again.secretKey.view(), pair1.secretKey.view()))
        throw CheckFailure("keygen not deterministic for a fixed seed");

    const PqKeyPair pair2 = kem.keygenFromSeed(seedOf(7));
    if (constantTimeEquals(pair2.publicKey, pair1.publicKey))
        throw CheckFailure("keygen ignores its seed");

    const PqEncapsulation enc = kem.encaps(pair1.publicKey);
    if (enc.ciphertext.size() != mlkem::kCiphertextBytes
        || enc.sharedSecret.size() != mlkem::kSharedSecretBytes)
        throw CheckFailure("wrong encaps sizes");

    if (constantTimeEquals(enc.sharedSecret.view(), SecretBytes(mlkem::kSharedSecretBytes).view()))
        throw CheckFailure("shared secret all-zero");

    if (!constantTimeEquals(
            kem.decaps(enc.ciphertext, pair1.secretKey.view()).view(), enc.sharedSecret.view()))
        throw CheckFailure("round-trip mismatch");

    // Implicit rejection: the wrong key yields an unrelated secret, not an error.
    if (constantTimeEquals(
            kem.decaps(enc.ciphertext, pair2.secretKey.view()).view(), enc.sharedSecret.view()))
        throw CheckFailure("decaps succeeds with the wrong key");
}

bool isHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hexValue(char c)
{
    if (c <= '9')
        return c - '0';
    return (c | 0x20) - 'a' + 10;
}

// Hex fields may be wrapped or spaced: anything but a hex digit is dropped, and a final odd
// digit is ignored.
QByteArray _hex(const Json& field, const char* name)
{
    if (!field.is_string())
        throw CheckFailure(std::string("field \"") + name + "\" is not hex text");
    std::string digits;
    for (char c : field.get_ref<const std::string&>())
        if (isHexDigit(c))
            digits.push_back(c);
    QByteArray out(static_cast<qsizetype>(digits.size() / 2), '\0');
    for (qsizetype i = 0; i < out.size(); ++i)
        out[i] = static_cast<char>(hexValue(digits[2 * i]) << 4 | hexValue(digits[2 * i + 1]));
    return out;
}

// tcId and reason go into messages as their JSON values in text form (strings unquoted).
std::string textOf(const Json& value)
{
    return value.is_string() ? value.get<std::string>() : value.dump();
}

const Json& field(const Json& testCase, const char* name)
{
    static const Json absent;
    if (!testCase.is_object())
        throw CheckFailure("vector case is not an object");
    const auto it = testCase.find(name);
    return it == testCase.end() ? absent : *it;
}

const Json& list(const Json& file, const char* name)
{
    const auto it = file.find(name);
    if (it == file.end() || !it->is_array() || it->empty())
        throw CheckFailure("vector file incomplete");
    return *it;
}

void _vectors(const MlKemNativeKem& kem, const Json& file)
{
    const Json& keygen = list(file, "keygen");
    const Json& encap = list(file, "encap");
    const Json& decap = list(file, "decap");

    for (const Json& tc : keygen) {
        const std::string id = "keygen tc" + textOf(field(tc, "tcId"));
        const QByteArray seed = _hex(field(tc, "seed"), "seed");
        const PqKeyPair pair = kem.keygenFromSeed(seed);
        if (!constantTimeEquals(pair.publicKey, _hex(field(tc, "ek"), "ek"))) {
            const QByteArray swapped = seed.mid(32) + seed.left(32);
            if (constantTimeEquals(kem.keygenFromSeed(swapped).publicKey, _hex(field(tc, "ek"), "ek")))
                throw CheckFailure(
                    id + ": ek mismatch" + " (binding wants z‖d, not d‖z — swap in MlKemNativeKem)");
            throw CheckFailure(id + ": ek mismatch");
        }
        if (!constantTimeEquals(pair.secretKey.view(), _hex(field(tc, "dk"), "dk")))
            throw CheckFailure(id + ": dk mismatch");
    }

    for (const Json& tc : encap) {
        const std::string id = "encap tc" + textOf(field(tc, "tcId"));
        const QByteArray coins = _hex(field(tc, "m"), "m");
        const PqEncapsulation enc = kem.encaps(_hex(field(tc, "ek"), "ek"), QByteArrayView(coins));
        if (!constantTimeEquals(enc.ciphertext, _hex(field(tc, "c"), "c")))
            throw CheckFailure(id + ": c mismatch");
        if (!constantTimeEquals(enc.sharedSecret.view(), _hex(field(tc, "k"), "k")))
            throw CheckFailure(id + ": k mismatch");
    }

    for (const Json& tc : decap) {
        const std::string id
            = "decap tc" + textOf(field(tc, "tcId")) + " (" + textOf(field(tc, "reason")) + ")";
        const SecretBytes k = kem.decaps(_hex(field(tc, "c"), "c"), _hex(field(tc, "dk"), "dk"));
        if (!constantTimeEquals(k.view(), _hex(field(tc, "k"), "k")))
            throw CheckFailure(id + ": k mismatch");
    }
}

PqKatResult failed(const char* stage, const std::exception& error)
{
    return {false, kCodeFail, QString::fromLatin1(stage) + QString::fromUtf8(error.what())};
}

using pq_kat_internal::Cache;
using pq_kat_internal::cache;

std::optional<PqKatResult> cachedResult()
{
    Cache& c = cache();
    std::lock_guard lock(c.mutex);
    return c.result;
}

} // namespace

PqKatResult PqKat::runWith(const MlKemNativeKem& kem, const QString& assetPath)
{
    try {
        _structural(kem);
    } catch (const std::exception& e) {
        return failed("self-test: ", e);
    }

    QFile asset(assetPath);
    if (!asset.open(QIODevice::ReadOnly))
        return {false, kCodeNoVectors, QStringLiteral("FIPS 203 vectors absent and required")};
    const std::optional<Json> file = json::tryParse(asset.readAll());
    if (!file || !file->is_object())
        return {false, kCodeNoVectors, QStringLiteral("FIPS 203 vectors absent and required")};

    try {
        _vectors(kem, *file);
    } catch (const std::exception& e) {
        return failed("vectors: ", e);
    }
    return {true, kCodeOk, QStringLiteral("FIPS 203 vectors verified")};
}

PqKatResult PqKat::run()
{
    Cache& c = cache();
    std::shared_ptr<const MlKemNativeKem> kem;
    QString assetPath;
    {
        std::lock_guard lock(c.mutex);
        if (c.result)
            return *c.result;
        kem = c.kem;
        assetPath = c.assetPath;
    }
    // Runs outside the lock: a caller that arrives meanwhile runs its own test, and the first
    // result to complete is the one that stands.
    const PqKatResult result = runWith(
        kem ? *kem : MlKemNativeKem(), assetPath.isEmpty() ? QString::fromLatin1(kAssetPath) : assetPath);
    std::lock_guard lock(c.mutex);
    if (!c.result)
        c.result = result;
    return *c.result;
}

QCoro::Task<PqKatResult> PqKat::runAsync()
{
    if (const auto result = cachedResult())
        co_return *result;
    auto work = [] { return run(); };
    co_return co_await runInBackground(std::move(work));
}
