#include "viewer/VideoSurface.h"

#include "controller/RemoteSessionState.h"
#include "viewer/InputTranslator.h"
#include "viewer/QtInputAdapter.h"

#include <QMetaObject>
#include <QQuickWindow>
#include <QSGImageNode>
#include <QSGRectangleNode>
#include <QSGTexture>

#include <libyuv/convert_argb.h>

namespace tolvan::viewer {
namespace {

// The picture as 32-bit RGB, the layout the scene graph uploads as is.
QImage toImage(const controller::VideoPicture &picture) {
    using Plane = controller::VideoPicture::Plane;
    QImage image(picture.width(), picture.height(), QImage::Format_RGB32);
    libyuv::I420ToARGB(picture.data(Plane::Y), picture.stride(Plane::Y), picture.data(Plane::U),
                       picture.stride(Plane::U), picture.data(Plane::V), picture.stride(Plane::V), image.bits(),
                       static_cast<int>(image.bytesPerLine()), picture.width(), picture.height());
    return image;
}

}  // namespace

// Attached to the track: converts each picture on the render thread and hands it to the surface
// while the surface is attached. Detaching waits for a picture being handed on.
class VideoSurface::Receiver final : public controller::VideoRenderer {
public:
    explicit Receiver(VideoSurface *surface) : m_surface(surface) {}

    void renderFrame(const controller::VideoPicture &frame) override {
        if (frame.isNull()) {
            return;
        }
        QImage image = toImage(frame);
        const std::lock_guard lock(m_mutex);
        if (m_surface) {
            m_surface->pictureArrived(std::move(image));
        }
    }
    void detach() {
        const std::lock_guard lock(m_mutex);
        m_surface = nullptr;
    }

private:
    std::mutex m_mutex;
    VideoSurface *m_surface;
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

void VideoSurface::pictureArrived(QImage picture) {
    {
        const std::lock_guard lock(m_mutex);
        const bool resized = picture.size() != m_pictureSize;
        m_pictureSize = picture.size();
        m_pending = std::move(picture);
        if (!resized) {
            QMetaObject::invokeMethod(this, &QQuickItem::update, Qt::QueuedConnection);
            return;
        }
    }
    QMetaObject::invokeMethod(
        this,
        [this] {
            update();
            emit pictureChanged();
        },
        Qt::QueuedConnection);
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
    if (m_videoEnabled) {
        const std::lock_guard lock(m_mutex);
        next = std::exchange(m_pending, QImage());
        cleared = m_pictureSize.isEmpty();
    }
    if (!next.isNull()) {
        const bool added = !picture;
        if (added) {
            picture = window()->createImageNode();
            picture->setOwnsTexture(true);
            picture->setFiltering(QSGTexture::Linear);
        }
        // The one copy of the picture on this side: its upload.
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
        picture->setRect(aspectFit(picture->texture()->textureSize(), size()));
    }
    return background;
}

void VideoSurface::geometryChange(const QRectF &newGeometry, const QRectF &oldGeometry) {
    QQuickItem::geometryChange(newGeometry, oldGeometry);
    if (m_translator) {
        m_translator->setViewSize(newGeometry.width(), newGeometry.height());
    }
    if (newGeometry.size() != oldGeometry.size()) {
        update();
        emit pictureChanged();
    }
}

void VideoSurface::itemChange(ItemChange change, const ItemChangeData &value) {
    if (change == ItemSceneChange && !value.window) {
        releaseInput();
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
