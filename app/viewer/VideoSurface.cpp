#include "viewer/VideoSurface.h"

#include "controller/RemoteSessionState.h"
#include "viewer/InputTranslator.h"
#include "viewer/QtInputAdapter.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QQuickWindow>
#include <QSGImageNode>
#include <QSGRectangleNode>
#include <QSGRendererInterface>
#include <QSGTexture>

#include <QThreadPool>

#include <libyuv/convert_argb.h>
#include <libyuv/scale.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace tolvan::viewer {
namespace {

using Plane = controller::VideoPicture::Plane;

}  // namespace

bool VideoSurface::samePixels(const controller::VideoPicture &a, const controller::VideoPicture &b) {
    if (a.isNull() || b.isNull() || a.width() != b.width() || a.height() != b.height()) return false;
    for (const Plane plane : {Plane::Y, Plane::U, Plane::V}) {
        if (a.data(plane) == b.data(plane) && a.stride(plane) == b.stride(plane)) continue;
        const auto width = static_cast<std::size_t>(a.planeWidth(plane));
        for (int row = 0; row < a.planeHeight(plane); ++row) {
            if (std::memcmp(a.data(plane) + row * a.stride(plane), b.data(plane) + row * b.stride(plane), width) != 0)
                return false;
        }
    }
    return true;
}

namespace {

// The size in device pixels at which a `picture` sized picture is shown aspect-fit in `bounds`:
// the picture's own where it is not smaller.
QSize shownSize(QSize picture, QSize bounds) {
    const QSizeF fitted = VideoSurface::aspectFit(picture, bounds).size();
    if (fitted.isEmpty() || fitted.width() >= picture.width() || fitted.height() >= picture.height()) return picture;
    return {std::max(1, qRound(fitted.width())), std::max(1, qRound(fitted.height()))};
}

}  // namespace

// Attached to the track: converts each picture on the render thread, scaled to the size it is
// shown at, into one of a few reused images and hands it to the surface while the surface is
// attached. A picture that shows what the last one showed is dropped: a still screen draws
// nothing. Detaching waits for a picture being handed on.
class VideoSurface::Receiver final : public controller::VideoRenderer,
                                     public std::enable_shared_from_this<Receiver> {
public:
    explicit Receiver(VideoSurface *surface) : m_surface(surface) {}

    void renderFrame(const controller::VideoPicture &frame) override {
        if (frame.isNull()) return;
        const std::lock_guard lock(m_mutex);
        if (samePixels(frame, m_last)) return;
        m_last = frame;
        handOn();
    }
    // Where the surface shows pictures, in device pixels. A change converts the last picture
    // again at its new size, on a worker thread.
    void setBounds(QSize bounds) {
        {
            const std::lock_guard lock(m_mutex);
            if (bounds == m_bounds) return;
            m_bounds = bounds;
            if (m_last.isNull()) return;
        }
        QThreadPool::globalInstance()->start([self = shared_from_this()] {
            const std::lock_guard lock(self->m_mutex);
            if (!self->m_last.isNull()) self->handOn();
        });
    }
    void detach() {
        const std::lock_guard lock(m_mutex);
        m_surface = nullptr;
        m_last = {};
    }

private:
    // With m_mutex held.
    void handOn() {
        if (!m_surface) return;
        const QSize picture(m_last.width(), m_last.height());
        const QSize shown = shownSize(picture, m_bounds);
        QImage &image = freeImage(shown);
        const controller::VideoPicture *source = &m_last;
        if (shown != picture) {
            if (m_scaled.width() != shown.width() || m_scaled.height() != shown.height())
                m_scaled = controller::VideoPicture(shown.width(), shown.height());
            libyuv::I420Scale(m_last.data(Plane::Y), m_last.stride(Plane::Y), m_last.data(Plane::U),
                              m_last.stride(Plane::U), m_last.data(Plane::V), m_last.stride(Plane::V), picture.width(),
                              picture.height(), m_scaled.mutableData(Plane::Y), m_scaled.stride(Plane::Y),
                              m_scaled.mutableData(Plane::U), m_scaled.stride(Plane::U),
                              m_scaled.mutableData(Plane::V), m_scaled.stride(Plane::V), shown.width(), shown.height(),
                              libyuv::kFilterBox);
            source = &m_scaled;
        }
        libyuv::I420ToARGB(source->data(Plane::Y), source->stride(Plane::Y), source->data(Plane::U),
                           source->stride(Plane::U), source->data(Plane::V), source->stride(Plane::V), image.bits(),
                           static_cast<int>(image.bytesPerLine()), shown.width(), shown.height());
        m_surface->pictureArrived(image, picture);
    }
    // An image of `size` that nobody else holds (neither the surface's slot nor a texture).
    QImage &freeImage(QSize size) {
        for (QImage &image : m_images) {
            if (image.size() == size && image.isDetached()) return image;
        }
        for (QImage &image : m_images) {
            if (image.isNull() || image.isDetached()) return image = QImage(size, QImage::Format_RGB32);
        }
        return m_images.back() = QImage(size, QImage::Format_RGB32);
    }

    std::mutex m_mutex;
    VideoSurface *m_surface;
    QSize m_bounds;
    controller::VideoPicture m_last, m_scaled;
    // The shown one, the one waiting in the surface's slot and the one being written.
    std::array<QImage, 3> m_images;
};

VideoSurface::VideoSurface(QQuickItem *parent) : QQuickItem(parent) {
    setFlag(ItemHasContents);
}

VideoSurface::~VideoSurface() {
    m_trackSubscription = {};
    m_directTrackSubscription = {};
    m_backgroundSubscription = {};
    m_connectionSubscription = {};
    m_statusSubscription = {};
    setTrack(nullptr);
    // The translator releases what is held as it goes.
    m_adapter.reset();
    m_translator.reset();
}

void VideoSurface::setTrack(std::shared_ptr<controller::RemoteVideoTrack> track) {
    if (track == m_track) {
        return;
    }
    if (m_track) {
        m_receiver->detach();
        m_track->removeRenderer(m_receiver);
        m_receiver.reset();
    }
    m_track = std::move(track);
    {
        const std::lock_guard lock(m_mutex);
        m_pending = QImage();
        m_pictureSize = QSize();
    }
    if (m_track) {
        m_receiver = std::make_shared<Receiver>(this);
        m_receiver->setBounds(deviceBounds());
        m_track->addRenderer(m_receiver);
    }
    update();
    emit pictureChanged();
}

void VideoSurface::follow(const controller::RemoteSessionState &state) {
    // The room's track, or else the one that came over the direct tunnel.
    m_trackSubscription = state.remoteVideoTrack.observe(
        [this, &state](const auto &room) { setTrack(room ? room : state.directVideoTrack.value()); });
    m_directTrackSubscription = state.directVideoTrack.observe([this, &state](const auto &direct) {
        const auto room = state.remoteVideoTrack.value();
        setTrack(room ? room : direct);
    });
    m_backgroundSubscription =
        state.isAppInBackground.observe([this](bool inBackground) { setVideoEnabled(!inBackground); });
    m_connectionSubscription = state.connectionState.observe([this](const protocol::HostConnectionState &next) {
        using Kind = protocol::HostConnectionState::Kind;
        const bool recovering = next.kind() == Kind::connecting || next.kind() == Kind::reconnecting;
        if (recovering != m_recovering) {
            m_recovering = recovering;
            emit recoveryChanged();
        }
    });
    m_statusSubscription = state.statusMessage.observe([this](const QString &next) {
        m_statusMessage = next;
        emit recoveryChanged();
    });
}

void VideoSurface::setInputSession(std::shared_ptr<ViewerInputSession> session) {
    m_adapter.reset();
    m_translator.reset();
    if (!session) {
        setAcceptedMouseButtons(Qt::NoButton);
        setAcceptHoverEvents(false);
        return;
    }
    m_translator = std::make_unique<InputTranslator>(std::move(session), QtInputAdapter::platformSettings());
    m_adapter = std::make_unique<QtInputAdapter>(*m_translator, m_capsLock);
    m_translator->setViewSize(width(), height());
    if (hasActiveFocus()) {
        m_adapter->focusIn();
    }
    setAcceptedMouseButtons(Qt::AllButtons);
    setAcceptHoverEvents(true);
}

void VideoSurface::setVideoEnabled(bool enabled) {
    if (enabled == m_videoEnabled) {
        return;
    }
    m_videoEnabled = enabled;
    update();
    emit videoEnabledChanged();
}

QRectF VideoSurface::pictureRect() const {
    const std::lock_guard lock(m_mutex);
    return aspectFit(m_pictureSize, size());
}

QRectF VideoSurface::aspectFit(QSizeF picture, QSizeF bounds) {
    if (picture.isEmpty() || bounds.isEmpty()) {
        return {};
    }
    const double scale = std::min(bounds.width() / picture.width(), bounds.height() / picture.height());
    const QSizeF fitted = picture * scale;
    return {QPointF((bounds.width() - fitted.width()) * 0.5, (bounds.height() - fitted.height()) * 0.5), fitted};
}

QSize VideoSurface::deviceBounds() const {
    const qreal ratio = window() ? window()->effectiveDevicePixelRatio() : 1.0;
    return (size() * ratio).toSize();
}

void VideoSurface::pictureArrived(QImage shown, QSize picture) {
    bool resized = false;
    {
        const std::lock_guard lock(m_mutex);
        resized = picture != m_pictureSize;
        m_pictureSize = picture;
        m_pending = std::move(shown);
    }
    QMetaObject::invokeMethod(
        this,
        [this, resized] {
            showNewPicture();
            if (resized) emit pictureChanged();
        },
        Qt::QueuedConnection);
}

void VideoSurface::showNewPicture() {
    update();
    // The software renderer draws a window's update at the platform's next update tick (5 ms on
    // X11); a new picture is drawn on the loop's next turn instead, and the tick finds nothing
    // left to draw. OpenGL's render thread keeps its own pace: a request of ours would make this
    // thread wait for the render thread's frame in progress.
    QQuickWindow *shownIn = window();
    if (shownIn && shownIn->isVisible() && m_videoEnabled &&
        shownIn->rendererInterface()->graphicsApi() == QSGRendererInterface::Software) {
        QCoreApplication::postEvent(shownIn, new QEvent(QEvent::UpdateRequest));
    }
}

QSGNode *VideoSurface::updatePaintNode(QSGNode *old, UpdatePaintNodeData *) {
    // A black rectangle over the whole item, with the picture's node as its child while there is
    // a picture (an image node without a texture is not drawable).
    auto *background = static_cast<QSGRectangleNode *>(old);
    if (!background) {
        background = window()->createRectangleNode();
        background->setColor(Qt::black);
    }
    background->setRect(boundingRect());
    auto *picture = static_cast<QSGImageNode *>(background->firstChild());

    QImage next;
    bool cleared = false;
    QSize pictureSize;
    {
        const std::lock_guard lock(m_mutex);
        if (m_videoEnabled) {
            next = std::exchange(m_pending, QImage());
            cleared = m_pictureSize.isEmpty();
        }
        pictureSize = m_pictureSize;
    }
    if (!next.isNull()) {
        const bool added = !picture;
        if (added) {
            picture = window()->createImageNode();
            picture->setOwnsTexture(true);
            picture->setFiltering(QSGTexture::Linear);
        }
        // The one copy of the picture on this side: its upload (the software renderer draws it
        // from the image).
        picture->setTexture(window()->createTextureFromImage(next));
        picture->setSourceRect(QRectF(QPointF(), picture->texture()->textureSize()));
        // Added with its texture only: the software renderer draws a node as soon as it is in a
        // drawn tree.
        if (added) background->appendChildNode(picture);
    } else if (cleared && picture) {
        background->removeChildNode(picture);
        delete picture;
        picture = nullptr;
    }
    if (picture) {
        // A picture converted at the size it is shown at is drawn on whole device pixels,
        // unscaled; one of another size (the item resized since) is scaled to fit.
        const QRectF fitted = aspectFit(pictureSize.isEmpty() ? picture->texture()->textureSize() : pictureSize, size());
        const QSize texture = picture->texture()->textureSize();
        const qreal ratio = window()->effectiveDevicePixelRatio();
        if (qRound(fitted.width() * ratio) == texture.width() && qRound(fitted.height() * ratio) == texture.height()) {
            picture->setRect(QRectF(QPointF(qRound(fitted.x() * ratio), qRound(fitted.y() * ratio)) / ratio,
                                    QSizeF(texture) / ratio));
        } else {
            picture->setRect(fitted);
        }
    }
    return background;
}

void VideoSurface::geometryChange(const QRectF &newGeometry, const QRectF &oldGeometry) {
    QQuickItem::geometryChange(newGeometry, oldGeometry);
    if (m_translator) {
        m_translator->setViewSize(newGeometry.width(), newGeometry.height());
    }
    if (newGeometry.size() != oldGeometry.size()) {
        if (m_receiver) m_receiver->setBounds(deviceBounds());
        update();
        emit pictureChanged();
    }
}

void VideoSurface::itemChange(ItemChange change, const ItemChangeData &value) {
    if (change == ItemSceneChange && !value.window) {
        releaseInput();
    }
    if ((change == ItemSceneChange || change == ItemDevicePixelRatioHasChanged) && m_receiver) {
        m_receiver->setBounds(deviceBounds());
    }
    QQuickItem::itemChange(change, value);
}

bool VideoSurface::event(QEvent *event) {
    if (m_adapter && event->type() == QEvent::MouseButtonPress && !hasActiveFocus()) {
        // A click makes the picture the keyboard target again; the focus change comes first.
        forceActiveFocus(Qt::MouseFocusReason);
    }
    if (m_adapter && m_adapter->handle(event)) {
        return true;
    }
    return QQuickItem::event(event);
}

void VideoSurface::releaseInput() {
    if (m_translator) {
        m_translator->releaseAllInput();
    }
}

}  // namespace tolvan::viewer
