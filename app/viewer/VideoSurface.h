#pragma once
#include "controller/ReceivedVideo.h"

#include <QImage>
#include <QQuickItem>
#include <QRectF>

#include <memory>
#include <mutex>

namespace tolvan::viewer {

class InputTranslator;
class QtInputAdapter;
class ViewerInputSession;

// The remote screen: the newest decoded picture of a video track, aspect-fit on black (whole,
// letterboxed or pillarboxed, never cropped), and the keyboard and mouse target over it.
//
// Pictures arrive on the room's render thread, are converted to RGB there and wait in one slot;
// a picture arriving before the last one was drawn replaces it. The scene graph takes the slot's
// picture and uploads it as the node's texture, so the main thread never copies pixels.
//
// With an input session the item owns the translation of its input: it takes the focus on a
// click, tells the translator its size and releases all held input when it loses the focus,
// leaves its window or goes. Main thread only, except where said.
class VideoSurface : public QQuickItem {
    Q_OBJECT
    Q_PROPERTY(QRectF pictureRect READ pictureRect NOTIFY pictureChanged)
    Q_PROPERTY(bool enabledVideo READ videoEnabled WRITE setVideoEnabled NOTIFY videoEnabledChanged)
public:
    explicit VideoSurface(QQuickItem *parent = nullptr);
    ~VideoSurface() override;

    // The track to show; none clears the picture.
    void setTrack(std::shared_ptr<controller::RemoteVideoTrack> track);
    // Gives the item its input translation over `session`; none stops taking input.
    void setInputSession(std::shared_ptr<ViewerInputSession> session);
    InputTranslator *translator() const { return m_translator.get(); }

    // While disabled (the application in the background) pictures are kept but not drawn.
    bool videoEnabled() const { return m_videoEnabled; }
    void setVideoEnabled(bool enabled);

    // Where the last received picture is drawn, in item coordinates; empty without a picture.
    QRectF pictureRect() const;
    // The aspect-fit rectangle of a `picture` sized picture in `bounds`.
    static QRectF aspectFit(QSizeF picture, QSizeF bounds);

signals:
    void pictureChanged();
    void videoEnabledChanged();

protected:
    QSGNode *updatePaintNode(QSGNode *old, UpdatePaintNodeData *data) override;
    void geometryChange(const QRectF &newGeometry, const QRectF &oldGeometry) override;
    void itemChange(ItemChange change, const ItemChangeData &value) override;
    bool event(QEvent *event) override;

private:
    class Receiver;
    // From the receiver, on the render thread.
    void pictureArrived(QImage picture);
    void releaseInput();

    std::shared_ptr<controller::RemoteVideoTrack> m_track;
    std::shared_ptr<Receiver> m_receiver;
    std::unique_ptr<InputTranslator> m_translator;
    std::unique_ptr<QtInputAdapter> m_adapter;
    bool m_videoEnabled = true;

    // The slot between the render thread and the scene graph.
    mutable std::mutex m_mutex;
    QImage m_pending;
    QSize m_pictureSize;
};

}  // namespace tolvan::viewer
