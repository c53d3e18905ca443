#include "net/pow_solver.h"

#include "core/async.h"
#include "net/relay_api.h"

#include <QElapsedTimer>

#include <sodium.h>

#include <string>

PowSolver::LogHook PowSolver::onLog;

namespace {

// How often the search looks at its stop token.
constexpr quint64 kStopCheckInterval = 4096;

} // namespace

int powLeadingZeroBits(QByteArrayView digest)
{
    int count = 0;
    for (const char c : digest) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == 0) {
            count += 8;
            continue;
        }
        for (int bit = 7; bit >= 0 && !(byte & (1u << bit)); --bit)
            ++count;
        break;
    }
    return count;
}

namespace {

// The demand of a challenge: a whole number of bits from 0 up; anything else is refused here
// rather than converted.
qint64 demandedBits(const Json& input)
{
    const auto bits = input.find("bits");
    if (bits == input.end() || !bits->is_number_integer())
        throw PowError("proof-of-work challenge has no whole number of bits");
    if (bits->is_number_unsigned() && bits->get<quint64>() > quint64(PowSolver::kMaxBits))
        return PowSolver::kMaxBits + 1;
    const qint64 value = bits->get<qint64>();
    if (value < 0)
        throw PowError("proof-of-work challenge demands a negative number of bits");
    return value;
}

} // namespace

Json solvePowChallenge(const Json& input, std::stop_token stop)
{
    const auto challengeValue = input.find("challenge");
    if (challengeValue == input.end() || !challengeValue->is_string())
        throw PowError("proof-of-work challenge has no challenge text");
    const std::string challenge = challengeValue->get<std::string>();
    const qint64 bits = demandedBits(input);
    if (bits > PowSolver::kMaxBits) {
        const std::string demanded = input.at("bits").dump();
        throw PowError("proof of work demands " + demanded + " bits; at most "
            + std::to_string(PowSolver::kMaxBits) + " can be solved");
    }
    std::string text = challenge + ".";
    const size_t prefix = text.size();
    unsigned char digest[crypto_hash_sha256_BYTES];
    for (quint64 n = 0;; ++n) {
        if (n % kStopCheckInterval == 0 && stop.stop_requested())
            throw PowCancelled();
        text.resize(prefix);
        text += std::to_string(n);
        crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
        const QByteArrayView view(reinterpret_cast<const char*>(digest), sizeof digest);
        if (powLeadingZeroBits(view) >= bits)
            return Json{{"nonce", std::to_string(n)}, {"tries", n + 1}};
    }
}

QCoro::Task<Json> PowSolver::solveOnWorker(Json input, std::stop_token stop)
{
    // Named locals, not temporaries inside the co_await: an exception coming back through the await
    // must not meet half-destroyed temporaries.
    auto work = [input = std::move(input), stop]() { return solvePowChallenge(input, stop); };
    auto task = runInBackground(std::move(work));
    Json out = co_await task;
    co_return out;
}

void PowSolver::_log(const QString& event, const Json& data)
{
    if (!onLog)
        return;
    try {
        onLog(event, data);
    } catch (...) {
        // A failing hook must not fail registration.
    }
}

namespace {

Json skipReason(const std::string& why)
{
    return Json{{"why", why}};
}

Json solvedData(qint64 bits, qint64 ms, const Json& tries)
{
    return Json{{"bits", bits}, {"ms", ms}, {"tries", tries}};
}

Json solution(const Json& challenge, const Json& sig, const Json& nonce)
{
    return Json{{"challenge", challenge}, {"sig", sig}, {"nonce", nonce}};
}

Json workerInput(const Json& challenge, qint64 bits)
{
    return Json{{"challenge", challenge}, {"bits", bits}};
}

} // namespace

QCoro::Task<std::optional<Json>> PowSolver::fetchAndSolve(QString baseUrl, std::stop_token stop)
{
    Json answer;
    try {
        const RelayHttpReply reply
            = co_await RelayApi(baseUrl).send("GET", QStringLiteral("pow"), {}, {}, kFetchTimeoutMs);
        if (reply.status != 200) {
            _log(QStringLiteral("skip"), skipReason("http_" + std::to_string(reply.status)));
            co_return std::nullopt;
        }
        answer = json::parse(reply.body);
        if (!answer.is_object())
            throw json::JsonError("not an object");
    } catch (const std::exception&) {
        _log(QStringLiteral("skip"), skipReason("fetch_fail"));
        co_return std::nullopt;
    }

    qint64 bits = 0;
    if (answer.contains("bits")) {
        const Json& value = answer["bits"];
        if (!value.is_number())
            throw PowError("proof-of-work \"bits\" is not a number");
        // A fractional number is truncated; anything huge is simply more than we solve, and nothing
        // at or below zero asks for work. Both ends are clamped before the conversion, which is
        // undefined outside the integer range.
        const double number = value.get<double>();
        bits = number >= 1e9 ? qint64(1e9) : number <= 0 ? 0 : static_cast<qint64>(number);
    }
    const Json challenge = answer.value("challenge", Json());
    const Json sig = answer.value("sig", Json());
    if (bits <= 0 || !challenge.is_string() || !sig.is_string()) {
        _log(QStringLiteral("skip"), skipReason("disabled"));
        co_return std::nullopt;
    }
    if (bits > kMaxBits) {
        throw PowError("proof of work demands " + std::to_string(bits) + " bits; at most "
            + std::to_string(kMaxBits) + " can be solved");
    }
    QElapsedTimer stopwatch;
    stopwatch.start();
    const Json out = co_await solveOnWorker(workerInput(challenge, bits), stop);
    _log(QStringLiteral("solved"), solvedData(bits, stopwatch.elapsed(), out["tries"]));
    co_return solution(challenge, sig, out["nonce"]);
}
