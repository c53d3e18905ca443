#include "net/blob_stream.h"

#include "core/json.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace {

constexpr qint64 kEncodeChunkChars = 256 * 1024; // a multiple of 4
constexpr qsizetype kMaxKeyBytes = 256;
constexpr qsizetype kMaxKeptTextBytes = 1024;

qint64 encodedSize(qint64 raw)
{
    return 4 * ((raw + 2) / 3);
}

constexpr std::array<signed char, 256> base64Values()
{
    std::array<signed char, 256> table{};
    for (auto& v : table)
        v = -1;
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
    return table;
}
constexpr auto kBase64Values = base64Values();

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Letters of numbers, true, false and null.
bool isScalarChar(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-' || c == '+' || c == '.' || c == 'E';
}

} // namespace

// --- upload body ---

BlobUploadBody::BlobUploadBody(const QString& contentType, QIODevice* file)
    : m_file(file)
{
    m_prefix = "{\"content_type\":" + json::dump(Json(contentType.toStdString())) + ",\"ciphertext\":\"";
    m_suffix = "\"}";
    m_fileSize = file->size();
    m_encodedSize = encodedSize(m_fileSize);
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
}

qint64 BlobUploadBody::size() const
{
    return m_prefix.size() + m_encodedSize + m_suffix.size();
}

bool BlobUploadBody::seek(qint64 pos)
{
    if (pos < 0 || pos > size() || !QIODevice::seek(pos))
        return false;
    m_at = pos;
    return true;
}

qint64 BlobUploadBody::readData(char* data, qint64 maxSize)
{
    const qint64 cipherStart = m_prefix.size();
    const qint64 suffixStart = cipherStart + m_encodedSize;
    qint64 done = 0;
    while (done < maxSize && m_at < size()) {
        qint64 n = 0;
        if (m_at < cipherStart) {
            n = qMin(cipherStart - m_at, maxSize - done);
            std::memcpy(data + done, m_prefix.constData() + m_at, size_t(n));
        } else if (m_at < suffixStart) {
            // Whole groups of 3 bytes encode to 4 characters: start at the group that holds m_at.
            const qint64 offset = m_at - cipherStart;
            const qint64 skip = offset % 4;
            const qint64 rawStart = offset / 4 * 3;
            const qint64 chars
                = std::min({maxSize - done + skip, m_encodedSize - (offset - skip), kEncodeChunkChars});
            const qint64 rawLength = qMin((chars + 3) / 4 * 3, m_fileSize - rawStart);
            if (m_file->pos() != rawStart && !m_file->seek(rawStart)) {
                setErrorString(QStringLiteral("cannot read the blob file"));
                return done > 0 ? done : -1;
            }
            const QByteArray raw = m_file->read(rawLength);
            if (raw.size() != rawLength) {
                setErrorString(QStringLiteral("the blob file changed while it was sent"));
                return done > 0 ? done : -1;
            }
            const QByteArray encoded = raw.toBase64();
            n = qMin(encoded.size() - skip, maxSize - done);
            std::memcpy(data + done, encoded.constData() + skip, size_t(n));
        } else {
            n = qMin(size() - m_at, maxSize - done);
            std::memcpy(data + done, m_suffix.constData() + (m_at - suffixStart), size_t(n));
        }
        done += n;
        m_at += n;
    }
    return done;
}

// --- download answer ---

BlobAnswerReader::BlobAnswerReader(QIODevice* out, qint64 maxBytes)
    : m_out(out)
    , m_maxBytes(maxBytes)
{
}

qint64 BlobAnswerReader::maxAnswerBytes(qint64 maxBytes)
{
    return encodedSize(maxBytes) + 64 * 1024;
}

void BlobAnswerReader::malformed()
{
    throw BlobFormatError("blob answer is malformed");
}

void BlobAnswerReader::cipherChar(char c)
{
    if (c == '=') {
        if (m_quadChars < 2 || m_quadChars + m_padding >= 4)
            malformed();
        ++m_padding;
        return;
    }
    const int value = kBase64Values[static_cast<unsigned char>(c)];
    if (value < 0 || m_padding > 0)
        malformed();
    m_quad = (m_quad << 6) | quint32(value);
    if (++m_quadChars < 4)
        return;
    if (m_written + m_decoded.size() + 3 > m_maxBytes)
        throw BlobTooLargeError("blob too large");
    const char group[3] = {char(m_quad >> 16), char(m_quad >> 8), char(m_quad)};
    m_decoded.append(group, 3);
    m_quad = 0;
    m_quadChars = 0;
}

void BlobAnswerReader::endCipher()
{
    if (m_quadChars == 0 && m_padding == 0)
        return;
    if (m_quadChars == 1 || (m_padding > 0 && m_quadChars + m_padding != 4))
        malformed();
    const int bytes = m_quadChars - 1;
    if (m_written + m_decoded.size() + bytes > m_maxBytes)
        throw BlobTooLargeError("blob too large");
    const quint32 bits = m_quad << (6 * (4 - m_quadChars));
    m_decoded.append(char(bits >> 16));
    if (bytes == 2)
        m_decoded.append(char(bits >> 8));
    m_quad = 0;
    m_quadChars = 0;
    m_padding = 0;
}

void BlobAnswerReader::flush()
{
    if (m_decoded.isEmpty())
        return;
    if (m_out->write(m_decoded) != m_decoded.size())
        throw std::runtime_error("cannot write the blob: " + m_out->errorString().toStdString());
    m_written += m_decoded.size();
    m_decoded.resize(0); // keeps its capacity for the next piece
}

void BlobAnswerReader::feed(QByteArrayView bytes)
{
    m_decoded.reserve(bytes.size() / 4 * 3 + 6);
    const char* p = bytes.data();
    const char* const end = p + bytes.size();
    while (p < end) {
        if (m_state == State::Cipher) {
            // The bulk of the answer: decoded without a trip through the state machine per character.
            while (p < end && *p != '"' && *p != '\\')
                cipherChar(*p++);
            if (p == end)
                break;
            if (*p == '"') {
                endCipher();
                m_state = State::AfterValue;
            } else {
                m_state = State::CipherEscape;
            }
            ++p;
            continue;
        }
        const char c = *p++;
        switch (m_state) {
        case State::Start:
            if (isSpace(c))
                break;
            if (c != '{')
                malformed();
            m_state = State::KeyOrEnd;
            break;
        case State::KeyOrEnd:
        case State::NextKey:
            if (isSpace(c))
                break;
            if (c == '}' && m_state == State::KeyOrEnd) {
                m_state = State::End;
                break;
            }
            if (c != '"')
                malformed();
            m_key.clear();
            m_state = State::Key;
            break;
        case State::Key:
            if (c == '"') {
                m_state = State::Colon;
                break;
            }
            if (m_key.size() >= kMaxKeyBytes || static_cast<unsigned char>(c) < 0x20)
                malformed();
            m_key.append(c);
            if (c == '\\')
                m_state = State::KeyEscape;
            break;
        case State::KeyEscape:
            m_key.append(c);
            m_state = State::Key;
            break;
        case State::Colon:
            if (isSpace(c))
                break;
            if (c != ':')
                malformed();
            m_state = State::Value;
            break;
        case State::Value:
            if (isSpace(c))
                break;
            if (c == '"') {
                if (m_key == "ciphertext") {
                    if (m_sawCipher)
                        malformed();
                    m_sawCipher = true;
                    m_state = State::Cipher;
                } else {
                    m_keepText = m_key == "content_type";
                    m_text.clear();
                    m_state = State::Text;
                }
            } else if (c == '{' || c == '[') {
                m_depth = 1;
                m_state = State::Nested;
            } else if (isScalarChar(c)) {
                m_state = State::Scalar;
            } else {
                malformed();
            }
            break;
        case State::Cipher:
            break; // handled above
        case State::CipherEscape:
            if (c != '/') // the only escape a base64 text may hold
                malformed();
            cipherChar('/');
            m_state = State::Cipher;
            break;
        case State::Text:
            if (c == '"') {
                if (m_keepText) {
                    const std::optional<Json> text = json::tryParse("\"" + m_text + "\"");
                    if (!text || !text->is_string())
                        malformed();
                    m_contentType = QString::fromStdString(text->get<std::string>());
                }
                m_state = State::AfterValue;
                break;
            }
            if (static_cast<unsigned char>(c) < 0x20)
                malformed();
            if (m_keepText) {
                if (m_text.size() >= kMaxKeptTextBytes)
                    malformed();
                m_text.append(c);
            }
            if (c == '\\')
                m_state = State::TextEscape;
            break;
        case State::TextEscape:
            if (m_keepText)
                m_text.append(c);
            m_state = State::Text;
            break;
        case State::Nested:
            if (c == '"')
                m_state = State::NestedText;
            else if (c == '{' || c == '[')
                ++m_depth;
            else if ((c == '}' || c == ']') && --m_depth == 0)
                m_state = State::AfterValue;
            break;
        case State::NestedText:
            if (c == '\\')
                m_state = State::NestedTextEscape;
            else if (c == '"')
                m_state = State::Nested;
            break;
        case State::NestedTextEscape:
            m_state = State::NestedText;
            break;
        case State::Scalar:
            if (isScalarChar(c))
                break;
            if (c == ',')
                m_state = State::NextKey;
            else if (c == '}')
                m_state = State::End;
            else if (isSpace(c))
                m_state = State::AfterValue;
            else
                malformed();
            break;
        case State::AfterValue:
            if (isSpace(c))
                break;
            if (c == ',')
                m_state = State::NextKey;
            else if (c == '}')
                m_state = State::End;
            else
                malformed();
            break;
        case State::End:
            if (!isSpace(c))
                malformed();
            break;
        }
    }
    flush();
}

void BlobAnswerReader::finish()
{
    if (m_state != State::End || !m_sawCipher)
        malformed();
}
