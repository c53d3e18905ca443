// The relay's blob bodies as streams: {"content_type": ..., "ciphertext": base64 of the sealed blob}
// is both the upload body and the heart of the download answer, and a blob runs to tens of
// megabytes. The upload body is produced from the sealed file as the socket takes it; the download
// answer is read as it arrives, its ciphertext decoded straight into a file.
#pragma once

#include <QByteArray>
#include <QIODevice>
#include <QString>

#include <stdexcept>

// The upload body {"content_type":<type>,"ciphertext":"<base64 of the file>"} read from a sealed
// file that must stay unchanged while the body is read. Seekable, so a request can be sent again.
class BlobUploadBody final : public QIODevice {
public:
    // `file` is opened for reading and outlives this device.
    BlobUploadBody(const QString& contentType, QIODevice* file);

    bool isSequential() const override { return false; }
    qint64 size() const override;
    bool seek(qint64 pos) override;

protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    QByteArray m_prefix;
    QByteArray m_suffix;
    QIODevice* m_file;
    qint64 m_fileSize = 0;
    qint64 m_encodedSize = 0;
    qint64 m_at = 0;
};

// A download answer that cannot be a blob: malformed JSON, no ciphertext, bad base64.
struct BlobFormatError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// A blob larger than the caller accepts; thrown as soon as the stream passes the limit.
struct BlobTooLargeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Reads the download answer (a JSON object) piece by piece: the "ciphertext" text is decoded from
// base64 into `out`, the "content_type" text is kept, every other member is skipped.
class BlobAnswerReader {
public:
    BlobAnswerReader(QIODevice* out, qint64 maxBytes);

    // Throws BlobFormatError, BlobTooLargeError, or std::runtime_error when `out` refuses a write.
    void feed(QByteArrayView bytes);
    // The answer ended: throws BlobFormatError unless it was a whole object with a ciphertext.
    void finish();

    QString contentType() const { return m_contentType; }
    qint64 decodedBytes() const { return m_written; }

    // The largest answer body that can carry a blob of `maxBytes`.
    static qint64 maxAnswerBytes(qint64 maxBytes);

private:
    enum class State {
        Start,
        KeyOrEnd,
        NextKey,
        Key,
        KeyEscape,
        Colon,
        Value,
        Cipher,
        CipherEscape,
        Text,
        TextEscape,
        Nested,
        NestedText,
        NestedTextEscape,
        Scalar,
        AfterValue,
        End,
    };

    [[noreturn]] static void malformed();
    void cipherChar(char c);
    void endCipher();
    void flush();

    QIODevice* m_out;
    qint64 m_maxBytes;
    State m_state = State::Start;
    QByteArray m_key;
    QByteArray m_text; // the raw JSON text of a member worth keeping
    bool m_keepText = false;
    int m_depth = 0;
    bool m_sawCipher = false;
    quint32 m_quad = 0;
    int m_quadChars = 0;
    int m_padding = 0;
    QByteArray m_decoded; // decoded bytes not yet written
    qint64 m_written = 0;
    QString m_contentType;
};
