#pragma once
#include "async/Observable.h"
#include "controller/ReceivedVideo.h"

#include <QtQml/qqmlregistration.h>
#include <QImage>
#include <QQuickItem>
#include <QRectF>

#include <functional>
#include <memory>
#include <optional>
#include <mutex>

namespace tolvan::controller {
struct RemoteSessionState;
}

namespace tolvan::viewer {

class InputTranslator;
class QtInputAdapter;
class ViewerInputSession;

// The remote screen: the newest decoded picture of a video track, aspect-fit on black (whole,
// letterboxed or pillarboxed, never cropped), and the keyboard and mouse target over it.
//
// Pictures arrive on the room's render thread, are scaled to the size they are shown at and
// converted to RGB there, and wait in one slot; a picture arriving before the last one was drawn
// replaces it, and one that shows what the last one showed is dropped. The scene graph takes the
// slot's picture and uploads it as the node's texture, drawn unscaled on whole pixels, so the
// main thread never copies or scales pixels.
//
// With an input session the item owns the translation of its input: it takes the focus on a
// click, tells the translator its size and releases all held input when it loses the focus,
// leaves its window or goes. Main thread only, except where said.
class VideoSurface : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QRectF pictureRect READ pictureRect NOTIFY pictureChanged)
    Q_PROPERTY(bool enabledVideo READ videoEnabled WRITE setVideoEnabled NOTIFY videoEnabledChanged)
    // While the followed session connects or reconnects: its recovery overlay covers the picture.
    Q_PROPERTY(bool recovering READ recovering NOTIFY recoveryChanged)
    Q_PROPERTY(QString statusMessage READ statusMessage NOTIFY recoveryChanged)
public:
    explicit VideoSurface(QQuickItem *parent = nullptr);
    ~VideoSurface() override;

    // The track to show; none clears the picture.
    void setTrack(std::shared_ptr<controller::RemoteVideoTrack> track);
    // Shows the session's received screen from now on: its remote video track, with the video
    // disabled while the application is in the background, and whether it is recovering.
    // `state` must outlive this.
    void follow(const controller::RemoteSessionState &state);
    // Gives the item its input translation over `session`; none stops taking input.
    void setInputSession(std::shared_ptr<ViewerInputSession> session);
    // Where the keyboard's Caps Lock state is read when the item takes the focus; set before
    // setInputSession().
    void setCapsLockState(std::function<std::optional<bool>()> capsLock) { m_capsLock = std::move(capsLock); }
    InputTranslator *translator() const { return m_translator.get(); }

    // While disabled (the application in the background) pictures are kept but not drawn.
    bool videoEnabled() const { return m_videoEnabled; }
    void setVideoEnabled(bool enabled);

    bool recovering() const { return m_recovering; }
    QString statusMessage() const { return m_statusMessage; }

    // Where the last received picture is drawn, in item coordinates; empty without a picture.
    QRectF pictureRect() const;
    // The aspect-fit rectangle of a `picture` sized picture in `bounds`.
    static QRectF aspectFit(QSizeF picture, QSizeF bounds);
    // Whether two pictures show the same pixels (a still screen's keep-alive decodes to a new
    // picture equal to the last one); never for a null picture.
    static bool samePixels(const controller::VideoPicture &a, const controller::VideoPicture &b);

signals:
    void pictureChanged();
    void videoEnabledChanged();
    void recoveryChanged();

protected:
    QSGNode *updatePaintNode(QSGNode *old, UpdatePaintNodeData *data) override;
    void geometryChange(const QRectF &newGeometry, const QRectF &oldGeometry) override;
    void itemChange(ItemChange change, const ItemChangeData &value) override;
    bool event(QEvent *event) override;

private:
    class Receiver;
    // From the receiver, on the render thread or a worker: `shown`, converted from a `picture`
    // sized picture.
    void pictureArrived(QImage shown, QSize picture);
    // Draws the slot's picture as soon as the window can.
    void showNewPicture();
    // The item's size in device pixels.
    QSize deviceBounds() const;
    void releaseInput();

    std::shared_ptr<controller::RemoteVideoTrack> m_track;
    std::shared_ptr<Receiver> m_receiver;
    std::unique_ptr<InputTranslator> m_translator;
    std::unique_ptr<QtInputAdapter> m_adapter;
    std::function<std::optional<bool>()> m_capsLock;
    bool m_videoEnabled = true;
    async::Subscription m_trackSubscription;
    async::Subscription m_directTrackSubscription;
    async::Subscription m_backgroundSubscription;
    async::Subscription m_connectionSubscription;
    async::Subscription m_statusSubscription;
    bool m_recovering = false;
    QString m_statusMessage;

    // The slot between the render thread and the scene graph.
    mutable std::mutex m_mutex;
    QImage m_pending;
    QSize m_pictureSize;
};

}  // namespace tolvan::viewer
