// Hostile pictures written in a few lines each, as a peer can send them: small files that ask a decoder
// for gigabytes or minutes. Shared by the picture tests and the picture bench.
#pragma once

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QList>

namespace bombs {

inline QByteArray be32(quint32 value)
{
    QByteArray out;
    for (int shift = 24; shift >= 0; shift -= 8)
        out.append(char((value >> shift) & 0xff));
    return out;
}

inline QByteArray be16(int value)
{
    QByteArray out;
    out.append(char((value >> 8) & 0xff));
    out.append(char(value & 0xff));
    return out;
}

inline QByteArray le16(int value)
{
    QByteArray out;
    out.append(char(value & 0xff));
    out.append(char((value >> 8) & 0xff));
    return out;
}

inline quint32 crc32(const QByteArray& bytes)
{
    quint32 crc = 0xFFFFFFFFu;
    for (const char c : bytes) {
        crc ^= quint8(c);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

inline QByteArray pngChunk(const char* type, const QByteArray& data)
{
    const QByteArray typed = QByteArray(type) + data;
    return be32(quint32(data.size())) + typed + be32(crc32(typed));
}

// A picture of `size` as the format writes it: a soft gradient with some grain, like a camera's.
inline QByteArray encoded(QSize size, const char* format, int quality = -1, bool grain = true)
{
    QImage image(size, QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < size.width(); ++x) {
            const int noise = grain ? int((quint32(x) * 2654435761u ^ quint32(y) * 40503u) >> 28) : 0;
            line[x] = qRgb((x * 255 / size.width() + noise) & 0xff, (y * 255 / size.height()) & 0xff,
                (120 + noise) & 0xff);
        }
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format, quality);
    return bytes;
}

// A 16 × 16 PNG carrying `chunks` zTXt chunks, each inflating to 8 MB of zeros (~8 KB apiece).
inline QByteArray pngTextBomb(int chunks)
{
    const QByteArray png = encoded(QSize(16, 16), "PNG");
    // qCompress puts a 4-byte length before the zlib stream.
    const QByteArray text = QByteArray("Comment", 8) + char(0) + qCompress(QByteArray(8'000'000, '\0'), 9).mid(4);
    const QByteArray one = pngChunk("zTXt", text);
    QByteArray out = png.left(8 + 25); // the signature and IHDR
    for (int i = 0; i < chunks; ++i)
        out += one;
    return out + png.mid(8 + 25);
}

// The entropy-coded bits of a JPEG scan, with a zero byte stuffed after every 0xFF.
class JpegBits {
public:
    void put(quint32 bits, int count)
    {
        for (int i = count - 1; i >= 0; --i) {
            _byte = (_byte << 1) | ((bits >> i) & 1);
            if (++_used == 8)
                flushByte();
        }
    }
    QByteArray finish()
    {
        while (_used != 0)
            put(1, 1);
        return _out;
    }

private:
    void flushByte()
    {
        _out.append(char(_byte));
        if (_byte == 0xFF)
            _out.append('\0');
        _byte = 0;
        _used = 0;
    }
    QByteArray _out;
    quint32 _byte = 0;
    int _used = 0;
};

// A grey progressive JPEG of `side` × `side`: one scan of DC values, then `scans` AC scans that each
// say "nothing here" for every block in a handful of end-of-band runs (~30 bytes a scan).
inline QByteArray progressiveJpegBomb(int side, int scans)
{
    QByteArray out("\xFF\xD8", 2);
    out += QByteArray("\xFF\xDB", 2) + be16(67) + char(0) + QByteArray(64, 1);
    out += QByteArray("\xFF\xC2", 2) + be16(11) + char(8) + be16(side) + be16(side) + char(1)
        + QByteArray("\x01\x11\x00", 3);
    // One code each: DC category 0, and AC "end-of-band run of 2^14 + 14 bits".
    QByteArray counts(16, '\0');
    counts[0] = 1;
    out += QByteArray("\xFF\xC4", 2) + be16(2 + 1 + 16 + 1) + char(0x00) + counts + char(0x00);
    out += QByteArray("\xFF\xC4", 2) + be16(2 + 1 + 16 + 1) + char(0x10) + counts + char(char(0xE0));
    const qint64 blocks = qint64((side + 7) / 8) * ((side + 7) / 8);
    {
        out += QByteArray("\xFF\xDA", 2) + be16(8) + char(1) + QByteArray("\x01\x00\x00\x00\x00", 5);
        JpegBits dc;
        for (qint64 b = 0; b < blocks; ++b)
            dc.put(0, 1);
        out += dc.finish();
    }
    JpegBits ac;
    for (qint64 covered = 0; covered < blocks; covered += 32767)
        ac.put(0x3FFF, 15); // the code 0, then 14 bits of run: 32,767 blocks
    const QByteArray emptyScan = QByteArray("\xFF\xDA", 2) + be16(8) + char(1)
        + QByteArray("\x01\x00\x01\x3F\x00", 5) + ac.finish();
    for (int s = 0; s < scans; ++s)
        out += emptyScan;
    return out + QByteArray("\xFF\xD9", 2);
}

// A GIF of 85 bytes or so whose screen is `side` × `side` and whose one frame is a single pixel.
inline QByteArray gifCanvasBomb(int side)
{
    QByteArray out("GIF89a");
    out += le16(side) + le16(side) + char(char(0x80)) + char(0) + char(0);
    out += QByteArray("\xFF\x00\x00\x00\x00\x00", 6); // two colours
    out += QByteArray("\x21\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00", 19);
    for (int frame = 0; frame < 2; ++frame) {
        out += QByteArray("\x21\xF9\x04\x00", 4) + le16(10) + char(0) + char(0);
        out += char(0x2C) + le16(0) + le16(0) + le16(1) + le16(1) + char(0);
        out += QByteArray("\x02\x02\x44\x01\x00", 5); // one pixel of colour 0
    }
    return out + char(0x3B);
}

} // namespace bombs
