#include "videoview2.h"

#include <QDebug>
#include <QGuiApplication>
#include <QPaintEvent>
#include <QPainter>
#include <QResizeEvent>

#include <cstdio>

#include "nativewindow.h"

using orvo::lyn::IVideoRender;
using orvo::lyn::IVideoRenderView;

namespace {

CVideoView2::CreateRenderViewFn g_createRenderView = nullptr;
CVideoView2::DestroyRenderViewFn g_destroyRenderView = nullptr;

IVideoRenderView *createRenderView(int32 id, void *window)
{
    if (g_createRenderView)
        return g_createRenderView(id, window, false, false);
    return IVideoRenderView::CreateVideoRenderView(id, window, false, false);
}

void destroyRenderView(IVideoRenderView *view)
{
    if (g_destroyRenderView)
        g_destroyRenderView(view);
    else
        IVideoRenderView::DestroyVideoRenderView(view);
}

// The engine draws into the native window below, so the caption must be a
// native window of its own, stacked above the video.
class Caption : public QWidget
{
public:
    explicit Caption(QWidget *parent) : QWidget(parent)
    {
        setAttribute(Qt::WA_NativeWindow);
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAutoFillBackground(true);
        QPalette pal = palette();
        pal.setColor(QPalette::Window, Qt::black);
        setPalette(pal);
    }

    void setText(const QString &text)
    {
        text_ = text;
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        QFont font = painter.font();
        font.setPixelSize(15);
        font.setFamily(QStringLiteral("Microsoft YaHei"));
        painter.setPen(QPen(QColor(255, 0, 0, 255)));
        painter.setFont(font);
        painter.drawText(QRect(10, 0, width() - 10, 30), Qt::AlignLeft, text_);
    }

private:
    QString text_;
};

} // namespace

CVideoView2::CVideoView2(QWidget *parent, int id)
    : QWidget(parent), m_videoRendererView(nullptr), m_videoRenderer(nullptr), m_id(id)
{
    setAttribute(Qt::WA_PaintOnScreen, true);
    // Qt has nothing to paint here: no background, no paint engine.
    setAttribute(Qt::WA_NoSystemBackground, true);
    setAttribute(Qt::WA_OpaquePaintEvent, true);
    setFocusPolicy(Qt::StrongFocus);
    show();
}

CVideoView2::~CVideoView2()
{
    if (m_videoRendererView) {
        m_videoRendererView->StopRender(m_id);
        m_videoRendererView->DeleteVideoRender(m_id);
        destroyRenderView(m_videoRendererView);
        m_videoRendererView = nullptr;
    }
    // Closing the connection also destroys the window made on it; the
    // engine has let go of it above.
    if (m_display) {
        XCloseDisplay(static_cast<Display *>(m_display));
        m_display = nullptr;
    }
}

IVideoRender *CVideoView2::getRender()
{
    createIfWaiting();
    return m_videoRenderer;
}

unsigned long CVideoView2::videoWindow()
{
    createIfWaiting();
    return m_videoWindow;
}

bool CVideoView2::setScalingType(ScalingType type)
{
    if (m_createWaiting) {
        m_waitingScaling = type;
        return true;
    }
    if (!m_videoRendererView)
        return false;
    return m_videoRendererView->SetScalingType(m_id, type);
}

void CVideoView2::updateViewSize(int width, int height)
{
    resize(width, height);
    if (m_videoRenderer)
        return;
    // Made now, also if it was waiting to be shown.
    m_createWaiting = false;
    const int waitingScaling = m_waitingScaling;

    qDebug() << "updateViewSize width:" << width << ",height:" << height << ",this:" << this;

    if (!m_videoWindow) {
        if (QGuiApplication::platformName() != QStringLiteral("xcb")) {
            static bool told = false;
            if (!told) {
                told = true;
                std::fprintf(stderr,
                             "lyn_howtodo: the Qt platform is \"%s\", not xcb (X11); video views "
                             "stay empty\n",
                             qPrintable(QGuiApplication::platformName()));
            }
            return;
        }
        // Its ancestors become native too: Qt misplaces a native child of
        // non-native parents when it is made before the panel is shown.
        setAttribute(Qt::WA_NativeWindow, true);
        const WId parent = winId();
        // The window is made on another connection: Qt's must have reached
        // the server first.
        QGuiApplication::sync();
        Window window = 0;
        Display *display = nullptr;
        if (OrvoLynCreateWindow(&window, &display, 0, this->width(), this->height(),
                                static_cast<Window>(parent)) != 0)
            return;
        m_videoWindow = window;
        m_display = display;
    }

    m_videoRendererView =
        createRenderView(m_id + 1, reinterpret_cast<void *>(static_cast<quintptr>(m_videoWindow)));
    if (!m_videoRendererView) {
        static bool told = false;
        if (!told) {
            told = true;
            std::fprintf(stderr,
                         "lyn_howtodo: the engine library made no render view for video view "
                         "%d; video views stay empty\n",
                         m_id);
        }
        return;
    }
    m_videoRenderer = m_videoRendererView->CreateVideoRender(
        m_id, 0, IVideoRenderView::Scale_Aspect_Fit, 0.0f, 0.0f, 1.0f, 1.0f);
    if (!m_videoRenderer) {
        static bool told = false;
        if (!told) {
            told = true;
            std::fprintf(stderr,
                         "lyn_howtodo: the engine library made no render for video view %d; "
                         "video views stay empty\n",
                         m_id);
        }
        destroyRenderView(m_videoRendererView);
        m_videoRendererView = nullptr;
        return;
    }
    m_videoRendererView->StartRender(m_id);
    m_videoRendererView->SetScalingType(m_id, IVideoRenderView::Scale_Fill);
    if (waitingScaling)
        m_videoRendererView->SetScalingType(m_id, ScalingType(waitingScaling));
    if (m_caption)
        m_caption->raise();
}

void CVideoView2::updateViewSizeWhenShown(int width, int height)
{
    resize(width, height);
    if (m_videoRenderer)
        return;
    m_createWaiting = true;
    if (isVisible())
        postCreate();
}

void CVideoView2::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    postCreate();
}

void CVideoView2::postCreate()
{
    if (!m_createWaiting || m_createPosted)
        return;
    // Queued, so that the window the view is in reaches the screen first:
    // a native window and an engine render view per view are most of what
    // the console's start-up would otherwise wait for.
    m_createPosted = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_createPosted = false;
            createIfWaiting();
        },
        Qt::QueuedConnection);
}

void CVideoView2::createIfWaiting()
{
    if (m_createWaiting)
        updateViewSize(width(), height());
}

void CVideoView2::setRenderViewFunctions(CreateRenderViewFn create, DestroyRenderViewFn destroy)
{
    g_createRenderView = create;
    g_destroyRenderView = destroy;
}

void CVideoView2::paintEvent(QPaintEvent *)
{
    // Nothing: the engine draws the picture, the caption draws itself.
}

void CVideoView2::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    if (m_caption && m_caption->isVisible())
        updateCaption();
    if (m_videoRenderer) {
        // Qt hands the new size to the server only after this event (for a
        // view being shown, after its show event too), and the engine reads
        // it from there: follow once that has happened.
        QMetaObject::invokeMethod(
            this, [this] { followSize(); }, Qt::QueuedConnection);
    }
}

void CVideoView2::followSize()
{
    if (!m_videoRenderer)
        return;
    QGuiApplication::sync();
    if (m_display) {
        XResizeWindow(static_cast<Display *>(m_display), m_videoWindow,
                      static_cast<unsigned>(qMax(1, width())),
                      static_cast<unsigned>(qMax(1, height())));
        // Processed by the server, not only sent: the engine reads the size
        // there, on a connection of its own, as soon as it is told.
        XSync(static_cast<Display *>(m_display), False);
    }
    m_videoRendererView->UpdateWindowSize(false);
}

void CVideoView2::userNameChanged()
{
    updateCaption();
}

void CVideoView2::updateCaption()
{
    if (_user_name.isEmpty()) {
        if (m_caption)
            m_caption->hide();
        return;
    }
    if (!m_caption)
        m_caption = new Caption(this);
    static_cast<Caption *>(m_caption)->setText(_user_name);
    // Only as large as the text, so the band hides as little video as it can.
    QFont font = m_caption->font();
    font.setPixelSize(15);
    font.setFamily(QStringLiteral("Microsoft YaHei"));
    const QFontMetrics metrics(font);
    m_caption->setGeometry(0, 0, qMin(width(), 10 + metrics.horizontalAdvance(_user_name) + 4),
                           qMin(30, metrics.height() + 2));
    m_caption->show();
    m_caption->raise();
}
