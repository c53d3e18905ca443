// A video renderer: shows the first video track of a stream as the newest decoded frame, which a view
// paints. It follows the stream when tracks are added to it (a voice call turning into video).
#pragma once

#include "calls/rtc_backend.h"

#include <QImage>
#include <QMetaObject>
#include <QObject>

#include <memory>

class VideoRenderer : public QObject {
    Q_OBJECT

public:
    explicit VideoRenderer(QObject* parent = nullptr);
    ~VideoRenderer() override;

    void initialize() { m_initialized = true; }
    // Shows the stream (none clears the source and the last frame).
    void setSource(std::shared_ptr<RtcMediaStream> stream);
    std::shared_ptr<RtcMediaStream> source() const { return m_source; }
    void dispose();
    bool disposed() const { return m_disposed; }

    QImage currentFrame() const { return m_frame; }
    int frameCount() const { return m_frameCount; }

Q_SIGNALS:
    void frameChanged();

private:
    void attachTrack();

    bool m_initialized = false;
    bool m_disposed = false;
    std::shared_ptr<RtcMediaStream> m_source;
    std::shared_ptr<RtcMediaTrack> m_track;
    QMetaObject::Connection m_streamConnection;
    QMetaObject::Connection m_trackConnection;
    QImage m_frame;
    int m_frameCount = 0;
};
